#include "Xhr/Transfers/RegistrationRequests.h"

#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/RegistrationFileMaps.h"
#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"
#include "Xhr/PageMaps/XhrMap.h"

RegisterNewTransfer::Request RegistrationRequests::newTransfer(const QString& sender, const Upload* upload)
{
    const QVariantMap recipients = upload->recipients();
    // An upload without recipients names no receiver.
    const QString receiver = recipients.isEmpty() ? QString() : jabberID2UserID(recipients.firstKey());
    const RemoteInfo blank;
    const RegistrationFileMaps files(upload);
    // The recipients' offer of the upload, with a blank view of it and the first block of files.
    QVariantMap body = PeerMaps::offer(upload, sender, toXhrMap(&blank), files.block(0));
    body.insert(QStringLiteral("receiver"), receiver);
    return {body, upload->k7UploadAgencyId()};
}

RegisterTransferFiles::Request RegistrationRequests::files(const Upload* upload, quint64 offset)
{
    const RegistrationFileMaps files(upload);
    const int first = int(qMin<quint64>(offset, quint64(files.count())));
    return {upload->uniqueIDText(), files.block(first), first, files.blockEnd(first), upload->k7UploadAgencyId()};
}
