#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QVariant>

// GET /options/countries: the countries the page offers.
class SHIPWORKS_EXPORT CountryListRequest : public MTServiceRequest {
    Q_OBJECT
public:
    explicit CountryListRequest(QNetworkAccessManager* manager);

signals:
    // The list of countries, or the text "network error".
    void finished(QVariant result);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
