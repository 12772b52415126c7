#pragma once

#include "Networking/DataPath/HTTPAnswerParser.h"
#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QSslSocket;

// One HTTP/1.1 PUT on a connection of its own, run by the event loop of a worker thread: the body
// is read from a device in large blocks and written straight to the socket, so the transfer is
// never held back by the thread that started it. It goes the way the network manager would send
// it: direct, through an HTTP proxy (the whole address in the request line for http, a CONNECT
// tunnel for https) or through a SOCKS5 tunnel. Reports go through the callbacks, called in the
// worker thread; done is called exactly once, and nothing after it.
class SHIPWORKS_AUTOTEST_EXPORT HTTPPutConnection : public QObject {
    Q_OBJECT
public:
    using RawHeaders = HTTPAnswerParser::RawHeaders;
    using Answer = HTTPAnswerParser::Answer;

    struct Outcome {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        // The body's device failed (a local fault, not the network's); errorText is its text.
        bool bodyReadFailed = false;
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

    // body: open for reading, positioned where the upload starts; length bytes are sent from it.
    // The connection takes it over. proxies: the candidates for the request's address, in order
    // (proxiesFor); the first that can carry the request is used.
    HTTPPutConnection(const QNetworkRequest& request, QIODevice* body, qint64 length,
                      const QList<QNetworkProxy>& proxies, Callbacks callbacks);
    ~HTTPPutConnection() override;

    // The request line's target and the Host header, formed as browsers and Qt form them.
    static QByteArray requestTarget(const QUrl& url);
    static QByteArray hostHeader(const QUrl& url);
    // The proxies the manager would try for url: its own proxy or proxy factory, else the
    // application's. Called in the manager's thread.
    static QList<QNetworkProxy> proxiesFor(const QNetworkAccessManager* manager, const QUrl& url);

public slots:
    void start();
    void cancel();

private:
    void connected();
    void sendMore();
    void readAnswer();
    bool takeAnswerBytes();
    void socketError();
    void finish(QNetworkReply::NetworkError error, const QString& text);
    void finishBodyFault(const QString& text);
    QByteArray requestHead() const;
    qint64 pendingBytes() const;
    bool chooseRoute();

    QNetworkRequest _request;
    std::unique_ptr<QIODevice> _body;
    qint64 _length;
    QList<QNetworkProxy> _proxies;
    Callbacks _callbacks;
    QSslSocket* _socket = nullptr;
    bool _secure = false;
    // The socket's own proxy: none, or a tunnel (CONNECT, SOCKS5) that Qt's socket speaks.
    QNetworkProxy _tunnel{QNetworkProxy::NoProxy};
    // An HTTP proxy that takes plain http requests with the whole address; the socket goes to it.
    QNetworkProxy _forward{QNetworkProxy::NoProxy};
    qint64 _read = 0; // taken from the body
    qint64 _headBytes = 0;
    qint64 _written = 0; // head and body bytes the socket wrote
    qint64 _sent = 0;    // body bytes the socket wrote
    HTTPAnswerParser _parser;
    bool _bodyReadFailed = false;
    bool _done = false;
};
