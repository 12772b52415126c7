/*
 * Runs one GET and turns its end into a test result. get() keeps the reply in m_reply until it
 * finishes; takeReply() then clears the pointer and passes the reply to the virtual
 * replyFinished(), where a subclass can judge it differently.
 */
#include "Networking/NetTests/HTTPProbeTest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

HTTPProbeTest::HTTPProbeTest(const QString& name) : NetworkTest(name) {}

HTTPProbeTest::~HTTPProbeTest()
{
    if (m_reply) {
        // Its end must not call back into a test that is going away.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void HTTPProbeTest::abort()
{
    if (m_reply)
        m_reply->abort();
    deleteLater();
}

QNetworkAccessManager* HTTPProbeTest::manager()
{
    if (!m_manager)
        m_manager = new QNetworkAccessManager(this);
    return m_manager;
}

void HTTPProbeTest::get(const QNetworkRequest& request)
{
    m_reply = manager()->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &HTTPProbeTest::takeReply);
}

void HTTPProbeTest::takeReply()
{
    QNetworkReply* reply = m_reply;
    // Cleared before replyFinished() runs, so that an abort() or a destruction from there finds no
    // exchange to stop.
    m_reply = nullptr;
    reply->deleteLater();
    replyFinished(reply);
}

void HTTPProbeTest::replyFinished(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcNetCheck).noquote() << metaObject()->className() + QStringLiteral("::replyFinished: request failed:")
                                      << reply->errorString();
        emitFinished(false);
        return;
    }
    emitFinished(true);
}
