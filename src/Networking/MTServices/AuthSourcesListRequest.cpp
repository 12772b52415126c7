/*
 * Turns the JSON answer into a QVariant that is first stored for the whole process and then
 * emitted, so a receiver calling sources() already finds it there.
 */
#include "Networking/MTServices/AuthSourcesListRequest.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_sourcesMutex;
QVariant s_sources;
}

AuthSourcesListRequest::AuthSourcesListRequest(QNetworkAccessManager* manager)
    : MTServiceRequest(manager, "AuthSourcesList")
{
    initGET(QStringLiteral("/login/sources"));
}

QVariant AuthSourcesListRequest::sources()
{
    QMutexLocker locker(&s_sourcesMutex);
    return s_sources;
}

void AuthSourcesListRequest::handleRequestFinished(QNetworkReply*, const QByteArray& body)
{
    // Read whatever the outcome: a failed request leaves no stale list behind.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    const QVariant result = error.error == QJsonParseError::NoError ? document.toVariant() : QVariant();
    {
        // The lock is released before the signal: a directly connected slot calling sources()
        // would otherwise deadlock on this non-recursive mutex.
        QMutexLocker locker(&s_sourcesMutex);
        s_sources = result;
    }
    emit finished(result);
}
