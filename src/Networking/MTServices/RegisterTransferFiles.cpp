/*
 * Sends one block of a transfer's files in a single POST and reports the count found in the
 * answer. The body holds only the transfer's id and the file maps; first and end serve the log
 * line.
 */
#include "Networking/MTServices/RegisterTransferFiles.h"

#include "Networking/MTServices/K7Request.h"
#include "utils/QtJson.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QtDebug>

const int RegisterTransferFiles::MissingCountError = QNetworkReply::UnknownContentError;

RegisterTransferFiles::RegisterTransferFiles(MTServices* services, const Request& request)
    : MTAuthenticatedServiceRequest(services, "RegisterTransferFiles")
{
    // The range is zero-based with an open end but logged from one: first 0 and end 10000 read as
    // 1 to 10000.
    qDebug().noquote() << "RegisterTransferFiles: Registering files " << request.first + 1 << " to " << request.end;
    const QVariantMap body{{QStringLiteral("uniqueID"), request.uniqueID}, {QStringLiteral("files"), request.files}};
    initPOST(QStringLiteral("/v2/transfers/registerFiles"), QtJson::serialize(body),
             K7Request::agencyHeader(request.k7AgencyId));
    // The service holds files by their key: a repeat adds none.
    markSafeToRepeat();
}

void RegisterTransferFiles::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(0, reply->error(), reply->errorString());
        return;
    }
    const QJsonValue count = jsonObjectFromByteArray(body).value(QStringLiteral("filesRegistered"));
    // A missing key yields an undefined value, which is no double, so it ends here like a text or
    // a negative number. Zero is a valid count.
    if (!count.isDouble() || count.toDouble() < 0) {
        emit finished(0, MissingCountError, QStringLiteral("registerFiles answer without filesRegistered"));
        return;
    }
    emit finished(size_t(count.toDouble()), 0, QString());
}
