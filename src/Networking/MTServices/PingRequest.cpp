/*
 * Sends a HEAD request, so no body is transferred, and turns the reply's outcome into one finished
 * signal, with error 0 on success.
 */
#include "Networking/MTServices/PingRequest.h"

#include <QNetworkReply>

PingRequest::PingRequest(QNetworkAccessManager* manager)
    : MTServiceRequest(manager, "PingRequest")
{
    initHEAD(QStringLiteral("/info"));
}

void PingRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() == QNetworkReply::NoError)
        emit finished(0, QString());
    else
        emit finished(reply->error(), reply->errorString());
}
