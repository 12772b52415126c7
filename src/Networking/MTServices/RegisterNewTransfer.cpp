#include "RegisterNewTransfer.h"

#include "JabberID.h"
#include "K7Request.h"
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
    QString name = upload->name();
    if (upload->fileList().size() == 1)
        name.prepend(QLatin1Char('/'));

    QVariantMap body{{QStringLiteral("sender"), request.sender},
                     {QStringLiteral("receiver"), receiver},
                     {QStringLiteral("remoteInfo"), toXhrMap(&blank)},
                     {QStringLiteral("status"), QStringLiteral("pending")},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("description"), upload->description()},
                     {QStringLiteral("started"), upload->started()},
                     {QStringLiteral("uniqueID"), upload->uniqueIDText()},
                     {QStringLiteral("isS3Transfer"), upload->isS3Transfer()},
                     {QStringLiteral("files"), files.block(0)}};
    if (!upload->formData().isEmpty())
        body.insert(QStringLiteral("formData"), upload->formData());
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
