/*
 * Packs an address into the query of a GET and reads the redirect target from the reply's headers,
 * so the answer's body plays no part. Each path through the handler emits finished once.
 */
#include "Networking/MTServices/RedirectURLRequest.h"

#include <QNetworkReply>
#include <QNetworkRequest>

RedirectURLRequest::RedirectURLRequest(MTServices* services, const QString& url, Kind kind)
    : MTAuthenticatedServiceRequest(services, "RedirectURL")
    , m_url(url)
{
    QString path;
    if (kind == Upload)
        path = QStringLiteral("/redirectSignedUrl/upload");
    else if (kind == Download)
        path = QStringLiteral("/redirectSignedUrl/download");
    else
        return;
    initGET(path + QStringLiteral("?url=") + QString::fromLatin1(encodeUrlParameter(url)));
}

QByteArray RedirectURLRequest::encodeUrlParameter(const QString& url)
{
    QByteArray printable;
    for (const char byte : url.toUtf8()) {
        const auto code = static_cast<unsigned char>(byte);
        // Spaces, control bytes and non-ASCII bytes become two-digit escapes: a space gives %20,
        // "é" gives %C3%A9. An existing '%' is kept, so escapes already in the address are not
        // doubled.
        if (code <= 0x20 || code >= 0x80)
            printable += '%' + QByteArray::number(code, 16).rightJustified(2, '0').toUpper();
        else
            printable += byte;
    }
    // Base64 can contain '+', '/' and '=', which have meanings of their own in a query.
    return QUrl::toPercentEncoding(QString::fromLatin1(printable.toBase64()));
}

void RedirectURLRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QUrl(), reply->error(), reply->errorString());
        return;
    }
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty()) {
        // Without a Location there is no address to use: an empty one would look like success.
        emit finished(QUrl(), QNetworkReply::ProtocolFailure,
                      QStringLiteral("RedirectURLRequest::handleRequestFinished: answer without a Location"));
        return;
    }
    // A relative Location is resolved against the request's address; an absolute one passes
    // unchanged.
    emit finished(reply->url().resolved(target), 0, QString());
}
