/*
 * Gives the K7 requests their shared parts: static helpers that build the agency header and the
 * list query, and a completion that turns a reply into one map.
 */
#include "Networking/MTServices/K7Request.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QNetworkReply>

K7Request::K7Request(MTServices* services, const char* name)
    : MTAuthenticatedServiceRequest(services, name)
{
}

void K7Request::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        // The body of a failed reply is dropped; listeners get only Qt's error code and text.
        const QVariantMap failure{{QStringLiteral("error"), uint(reply->error())},
                                  {QStringLiteral("errorString"), reply->errorString()}};
        emit finished(failure);
        return;
    }
    // A body that is no JSON object gives an empty map.
    emit finished(jsonObjectFromByteArray(body).toVariantMap());
}

QMap<QString, QVariant> K7Request::agencyHeader(const QString& agencyId)
{
    // A line break would end the header and start another one.
    QByteArray value;
    for (const char byte : agencyId.toUtf8()) {
        const auto code = static_cast<unsigned char>(byte);
        // A line feed (10) becomes "%0A"; UTF-8 bytes above 0x7F pass unchanged.
        if (code < 0x20 || code == 0x7F)
            value += '%' + QByteArray::number(code, 16).rightJustified(2, '0').toUpper();
        else
            value += byte;
    }
    // A null value would drop the header; an empty agency is still sent.
    if (value.isNull())
        value = QByteArray("");
    return {{QStringLiteral("x-k7-agency"), value}};
}

QString K7Request::listQuery(int page, int size, const QString& searchText)
{
    // Page 0, size 20 and "a b" give "?page=0&size=20&q=a%20b".
    return QStringLiteral("?page=") + QString::number(page) + QStringLiteral("&size=") + QString::number(size)
        + QStringLiteral("&q=") + MTRequestEncoding::queryValue(searchText);
}
