#include "RegisterTransferFiles.h"

#include "K7Request.h"
#include "QtJson.h"
#include "RegistrationFileMaps.h"
#include "Upload.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QtDebug>

const int RegisterTransferFiles::MissingCountError = QNetworkReply::UnknownContentError;

RegisterTransferFiles::RegisterTransferFiles(MTServices* services, const Upload* upload, quint64 offset)
    : MTAuthenticatedServiceRequest(services, "RegisterTransferFiles")
{
    const RegistrationFileMaps files(upload);
    const int first = int(qMin<quint64>(offset, quint64(files.count())));
    qDebug().noquote() << "RegisterTransferFiles: Registering files " << first + 1 << " to " << files.blockEnd(first);
    const QVariantMap body{{QStringLiteral("uniqueID"), upload->uniqueIDText()},
                           {QStringLiteral("files"), files.block(first)}};
    initPOST(QStringLiteral("/v2/transfers/registerFiles"), QtJson::serialize(body),
             K7Request::agencyHeader(upload->k7UploadAgencyId()));
}

void RegisterTransferFiles::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(0, reply->error(), reply->errorString());
        return;
    }
    const QJsonValue count = jsonObjectFromByteArray(body).value(QStringLiteral("filesRegistered"));
    if (!count.isDouble() || count.toDouble() < 0) {
        emit finished(0, MissingCountError, QStringLiteral("registerFiles answer without filesRegistered"));
        return;
    }
    emit finished(size_t(count.toDouble()), 0, QString());
}
