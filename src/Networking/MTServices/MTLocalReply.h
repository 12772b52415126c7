#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

// A reply that never touched the network: it stands in for the exchange of a request that
// waits for a sign-in, of one refused before sending, or of one cut for lack of an answer, so
// that the request completes through its usual handler and abort() keeps working on it.
class MTLocalReply : public QNetworkReply {
    Q_OBJECT
public:
    MTLocalReply(const QNetworkRequest& request, QNetworkAccessManager::Operation operation, QObject* parent = nullptr);

    // Finishes with the error at the next turn of the event loop.
    void failLater(QNetworkReply::NetworkError code, const QString& text);
    // Finishes with the error at once; does nothing once finished.
    void fail(QNetworkReply::NetworkError code, const QString& text);
    // Finishes at once with the cancellation error; does nothing once finished.
    void abort() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void finishWith(QNetworkReply::NetworkError code, const QString& text);
};
