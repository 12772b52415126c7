/*
 * Runs a request without sign-in from sending to its own deletion. start() sends through the base
 * class and connects the completion, which picks the outcome, logs it, hands it on and schedules
 * both reply and request for deletion. Such a request must therefore live on the heap.
 */
#include "Networking/MTServices/MTServiceRequest.h"

#include "Networking/MTServices/MTAnswerWatch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>

MTServiceRequest::MTServiceRequest(QNetworkAccessManager* manager, const char* name)
    : MTServiceRequestBase(name)
    , m_manager(manager)
{
}

void MTServiceRequest::start()
{
    // A request is sent once; one without a path was never configured.
    if (!hasPath() || currentReply())
        return;
    QNetworkReply* reply = execute(m_manager);
    if (!reply)
        return;
    connect(reply, &QNetworkReply::finished, this, &MTServiceRequest::handleQNetworkReplyFinished);
    // The signal belongs to the manager, so errors of its other replies arrive here too.
    connect(m_manager, &QNetworkAccessManager::sslErrors, this, &MTServiceRequest::handleSslErrors,
            Qt::UniqueConnection);
}

void MTServiceRequest::handleQNetworkReplyFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || reply != currentReply())
        return;
    // The body comes from the real reply, which an abort may already have closed.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    QNetworkReply* outcome = MTAnswerWatch::outcome(reply);
    logCompletion(outcome, body, false);
    handleRequestFinished(outcome, body);
    // Cleared before deletion, so the destructor does not abort a finished reply.
    cleanFinished();
    reply->deleteLater();
    deleteLater();
}

void MTServiceRequest::handleSslErrors(QNetworkReply*, const QList<QSslError>& errors)
{
    // Logged also when muted; the errors are not ignored, so the reply fails.
    for (const QSslError& error : errors)
        qCDebug(lcMiddleTier).noquote() << "MTServiceRequest::handleSslErrors: SSL error: " + error.errorString();
}
