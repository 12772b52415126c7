#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The PUT of a support upload's body to the URL that the middle tier handed out. The URL is
// signed: its query never reaches a log line. Only HTTP and HTTPS are taken, so an answer cannot
// make the client write the body anywhere on the local disk.
class SHIPWORKS_AUTOTEST_EXPORT SupportUploadPut {
public:
    // The error code and text of a URL that is refused.
    static const int refusedUrlError;
    static QString refusedUrlText(const QUrl& url);

    // Null when the URL is refused; otherwise the running reply, sent with the default SSL
    // configuration and no header of its own, redirects not followed.
    static QNetworkReply* start(QNetworkAccessManager& manager, const QUrl& url, const QByteArray& body);
    // The reply's error text with its URL shown without the signature (Qt's texts quote the URL).
    static QString errorText(const QNetworkReply& reply);
    // Logs certificate errors of the manager's exchanges; they are not ignored.
    static void logSslErrors(QNetworkAccessManager& manager, const char* owner);
};
