/*
 * Gives the abstract worker its destructor and a fallback name lookup.
 */
#include "Networking/XMPP/XMPPWorker.h"

XMPPWorker::~XMPPWorker() = default;

void XMPPWorker::userNames(const QString& jid, QString& nickName, QString&, QString&)
{
    nickName = jid;
}
