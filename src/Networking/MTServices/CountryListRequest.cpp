/*
 * Fetches the country options and hands them on through a single QVariant signal. Receivers tell
 * the outcomes apart by type: a list on success, a string on failure.
 */
#include "Networking/MTServices/CountryListRequest.h"

#include <QJsonArray>
#include <QNetworkReply>

CountryListRequest::CountryListRequest(QNetworkAccessManager* manager)
    : MTServiceRequest(manager, "CountryList")
{
    initGET(QStringLiteral("/options/countries"));
}

void CountryListRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() == QNetworkReply::NoError) {
        const QJsonValue options = jsonObjectFromByteArray(body).value(QStringLiteral("options"));
        // A successful reply without an "options" array takes the failure path too.
        if (options.isArray()) {
            emit finished(options.toArray().toVariantList());
            return;
        }
    }
    emit finished(QStringLiteral("network error"));
}
