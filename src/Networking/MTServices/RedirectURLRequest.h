#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QUrl>

// Asks the middle tier for the signed form of an upload or download address; the answer is a
// redirect to it, which is read and not followed.
class SHIPWORKS_EXPORT RedirectURLRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    enum Kind { Upload = 0, Download = 1 };

    // Any other kind leaves the request without a path: it is never sent and ends with an error.
    RedirectURLRequest(MTServices* services, const QString& url, Kind kind);

    QString url() const { return m_url; }

    // The "url" query value: the address made 7-bit and printable, then Base64, then
    // percent-encoded.
    static QByteArray encodeUrlParameter(const QString& url);

signals:
    // The signed address with error 0, or an empty address with the error.
    void finished(QUrl i_redirectURL, int i_error, QString i_errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;

private:
    QString m_url;
};
