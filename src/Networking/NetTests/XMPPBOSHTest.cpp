/*
 * Sends one HTTPS GET through the HTTPProbeTest base and reduces the reply to pass or fail.
 */
#include "Networking/NetTests/XMPPBOSHTest.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

XMPPBOSHTest::XMPPBOSHTest(const QString& name, const QString& host) : HTTPProbeTest(name), m_host(host) {}

void XMPPBOSHTest::start()
{
    // An existing manager marks the probe as started, so a second call sends nothing.
    if (hasManager())
        return;
    NetworkTest::start();
    // The query stays percent-encoded as written: <body rid="1"/>.
    QNetworkRequest request(QUrl(QStringLiteral("https://") + m_host + QStringLiteral("/http-bind/?%3Cbody%20rid=%221%22/%3E")));
    // A redirect is not the endpoint's answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    get(request);
}

void XMPPBOSHTest::replyFinished(QNetworkReply* reply)
{
    // Without an HTTP answer the attribute is invalid and converts to 0, which fails the test.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    emitFinished(status == 200 && reply->readAll().startsWith("_BOSH_"));
}
