#include "RegisterNewTransfer.h"

#include "JabberID.h"
#include "K7Request.h"
#include "PeerMaps.h"
#include "QtJson.h"
#include "RegistrationFileMaps.h"
#include "RemoteInfo.h"
#include "Upload.h"
#include "XhrMap.h"

#include <QNetworkReply>

RegisterNewTransfer::RegisterNewTransfer(MTServices* services, const Request& request)
    : MTAuthenticatedServiceRequest(services, "RegisterNewTransfer")
{
    const Upload* upload = request.upload;
    const QVariantMap recipients = upload->recipients();
    // An upload without recipients names no receiver.
    const QString receiver = recipients.isEmpty() ? QString() : jabberID2UserID(recipients.firstKey());
    const RemoteInfo blank;
    const RegistrationFileMaps files(upload);
    // The recipients' offer of the upload, with a blank view of it and the first block of files.
    QVariantMap body = PeerMaps::offer(upload, request.sender, toXhrMap(&blank), files.block(0));
    body.insert(QStringLiteral("receiver"), receiver);
    initPOST(QStringLiteral("/v2/transfers/"), QtJson::serialize(body), K7Request::agencyHeader(upload->k7UploadAgencyId()));
}

void RegisterNewTransfer::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QVariant(), reply->error(), reply->errorString());
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap(), 0, QString());
}
