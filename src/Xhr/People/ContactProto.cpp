/*
 * Stores the online flag it is given; the parent goes to XhrObject.
 */
#include "Xhr/People/ContactProto.h"

ContactProto::ContactProto(bool online, QObject* parent)
    : XhrObject(parent)
    , m_online(online)
{
}
