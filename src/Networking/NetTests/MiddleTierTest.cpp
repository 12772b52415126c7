/*
 * Sends one GET with the application's user agent to the given URL and leaves the verdict to the
 * inherited replyFinished().
 */
#include "Networking/NetTests/MiddleTierTest.h"

#include "shipworks.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>

MiddleTierTest::MiddleTierTest(const QString& name, const QString& url) : HTTPProbeTest(name), m_url(url) {}

void MiddleTierTest::start()
{
    // The manager is first made further down, so its existence shows that the test has been
    // started before.
    if (hasManager())
        return;
    NetworkTest::start();
    connect(manager(), &QNetworkAccessManager::sslErrors, this, &MiddleTierTest::logSslErrors);
    QNetworkRequest request{QUrl(m_url)};
    request.setRawHeader("User-Agent", shipworks::UserAgent().toUtf8());
    get(request);
}

void MiddleTierTest::logSslErrors(QNetworkReply*, const QList<QSslError>& errors)
{
    for (const QSslError& error : errors)
        qWarning().noquote() << QStringLiteral("MiddleTierTest::start: SSL error: ") + error.errorString();
}
