/*
 * Sends one body by HTTP PUT and passes the request's URL through LogRedaction before it reaches
 * an error text or a log line. start() gives no reply for a refused URL, so refusedUrlError and
 * refusedUrlText() supply the error instead.
 */
#include "Networking/Support/SupportUploadPut.h"

#include "utils/LogRedaction.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>

const int SupportUploadPut::refusedUrlError = QNetworkReply::ProtocolUnknownError;

QString SupportUploadPut::refusedUrlText(const QUrl& url)
{
    return QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme());
}

QNetworkReply* SupportUploadPut::start(QNetworkAccessManager& manager, const QUrl& url, const QByteArray& body)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return nullptr;
    QNetworkRequest request(url);
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return manager.put(request, body);
}

QString SupportUploadPut::errorText(const QNetworkReply& reply)
{
    QString text = reply.errorString();
    const QString url = reply.url().toString();
    // Replacing an empty string would insert the redacted URL around every character of the text.
    if (!url.isEmpty())
        text.replace(url, LogRedaction::url(reply.url()));
    return text;
}

void SupportUploadPut::logSslErrors(QNetworkAccessManager& manager, const char* owner)
{
    // Only the pointer is captured, so the string behind owner must outlive the connection, which
    // ends with the manager.
    QObject::connect(&manager, &QNetworkAccessManager::sslErrors, &manager,
                     [owner](QNetworkReply* reply, const QList<QSslError>& errors) {
                         for (const QSslError& error : errors)
                             qWarning().noquote() << QLatin1String(owner) << "SSL error for"
                                                  << LogRedaction::url(reply->url()) << error.errorString();
                     });
}
