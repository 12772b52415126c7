/*
 * Acts as a network reply that is finished by hand. Delayed failure, immediate failure and abort()
 * all end in finishWith(), which lets only the first error through.
 */
#include "Networking/MTServices/MTLocalReply.h"

#include <QPointer>
#include <QTimer>

MTLocalReply::MTLocalReply(const QNetworkRequest& request, QNetworkAccessManager::Operation operation, QObject* parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly);
}

void MTLocalReply::failLater(QNetworkReply::NetworkError code, const QString& text)
{
    QPointer<MTLocalReply> self(this);
    QTimer::singleShot(0, this, [self, code, text]() {
        if (self)
            self->finishWith(code, text);
    });
}

void MTLocalReply::fail(QNetworkReply::NetworkError code, const QString& text)
{
    finishWith(code, text);
}

void MTLocalReply::abort()
{
    finishWith(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 MTLocalReply::readData(char*, qint64)
{
    // There is never a body to read.
    return -1;
}

void MTLocalReply::finishWith(QNetworkReply::NetworkError code, const QString& text)
{
    if (isFinished())
        return;
    // Error and finished state are set before the signals, so slots see the final state and an
    // abort() from one of them returns at once.
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    emit finished();
}
