/*
 * Posts a transfer's id and byte count inside a "reservation" object and reduces the reply to a
 * single signal. Its second argument has two meanings: the reservation's id on success, an
 * explanation otherwise.
 */
#include "Networking/MTServices/UploadCreditReservationRequest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QVariant>

UploadCreditReservationRequest::UploadCreditReservationRequest(MTServices* services, const QString& transferId,
                                                               qint64 bytesRequested)
    : MTAuthenticatedServiceRequest(services, "UploadCreditReservation")
{
    const QJsonObject reservation{{QStringLiteral("transferId"), transferId},
                                  {QStringLiteral("bytesRequested"), bytesRequested}};
    const QJsonObject body{{QStringLiteral("reservation"), reservation}};
    initPOST(QStringLiteral("/reservations"), QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void UploadCreditReservationRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    // Parsed before the error check, because a refusal's body may carry the message added to the
    // error text.
    const QJsonObject answer = jsonObjectFromByteArray(body);
    if (reply->error() != QNetworkReply::NoError) {
        // Joined, not filled into a template: either text may hold "%1".
        const QString message = answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("message"))
                                    .toVariant().toString();
        // When the body has no such message, the text ends after the dash.
        emit finished(false, reply->errorString() + QStringLiteral(" - ") + message, QString());
        return;
    }
    const QJsonObject reservation = answer.value(QStringLiteral("reservation")).toObject();
    if (reservation.contains(QStringLiteral("_id"))) {
        // Going through QVariant also turns a numeric value into text, where QJsonValue::toString
        // would give an empty one. A missing expiry is passed on as empty and still counts as
        // success.
        emit finished(true, reservation.value(QStringLiteral("_id")).toVariant().toString(),
                      reservation.value(QStringLiteral("expiresAt")).toVariant().toString());
        return;
    }
    // The reply itself succeeded here, but its answer names no reservation id.
    emit finished(false, QStringLiteral("network error"), QString());
}
