#pragma once

#include "shipworks_global.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QSslSocket;
class QTimer;

// One HTTP/1.1 PUT on a connection of its own, run by the event loop of a worker thread: the body
// is read from a device in large blocks and written straight to the socket, so the transfer is
// never held back by the thread that started it. Reports go through the callbacks, called in the
// worker thread; done is called exactly once, and nothing after it.
class SHIPWORKS_EXPORT HTTPPutConnection : public QObject {
    Q_OBJECT
public:
    using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

    struct Answer {
        int status = 0;
        QByteArray reason;
        RawHeaders headers;
        QByteArray body;
    };
    struct Outcome {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        Answer answer;
    };
    struct Callbacks {
        std::function<void(qint64 sent)> progress;
        std::function<void(const Answer& headers)> headersReceived;
        std::function<void(const Outcome& outcome)> done;
    };

    // Blocks read from the body and the most written but not yet sent: together the memory a
    // running PUT holds.
    static constexpr qint64 BlockBytes = 1048576;
    static constexpr qint64 MaxPendingBytes = 4 * BlockBytes;
    // The part of an answer's body that is kept; answers to a PUT are short.
    static constexpr int MaxAnswerBodyBytes = 1048576;

    // body: open for reading, positioned where the upload starts; length bytes are sent from it.
    // The connection takes it over.
    HTTPPutConnection(const QNetworkRequest& request, QIODevice* body, qint64 length, Callbacks callbacks);
    ~HTTPPutConnection() override;

    // The request line's target and the Host header, formed as browsers and Qt form them.
    static QByteArray requestTarget(const QUrl& url);
    static QByteArray hostHeader(const QUrl& url);

public slots:
    void start();
    void cancel();

private:
    void connected();
    void sendMore();
    void readAnswer();
    bool parseHead();
    bool parseBody();
    void socketError();
    void finish(QNetworkReply::NetworkError error, const QString& text);
    QByteArray requestHead() const;
    qint64 pendingBytes() const;

    QNetworkRequest _request;
    std::unique_ptr<QIODevice> _body;
    qint64 _length;
    Callbacks _callbacks;
    QSslSocket* _socket = nullptr;
    bool _secure = false;
    qint64 _read = 0;   // taken from the body
    qint64 _headBytes = 0;
    qint64 _written = 0; // head and body bytes the socket wrote
    qint64 _sent = 0;    // body bytes the socket wrote
    QByteArray _incoming;
    bool _headComplete = false;
    Answer _answer;
    qint64 _bodyLength = -1; // -1: until the connection closes
    bool _chunked = false;
    qint64 _bodySeen = 0;
    bool _done = false;
};
