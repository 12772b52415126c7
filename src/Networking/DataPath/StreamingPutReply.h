#pragma once

#include "utils/shipworks_global.h"

#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

class QNetworkAccessManager;
class QThread;
struct StreamingPutShared;

// A PUT whose body streams from a device on a thread of its own (an HTTPPutConnection), offered
// as a network reply: signals, attributes, headers and errors as the network manager's replies
// give them. Qt's manager hands an upload body to its network thread in small blocks, one round
// trip through the starting thread each; on a fast link that caps the rate far below the line.
class SHIPWORKS_AUTOTEST_EXPORT StreamingPutReply : public QNetworkReply {
    Q_OBJECT
public:
    // body: open for reading and positioned where the upload starts; its Content-Length is the
    // request's. The reply takes the body over, it is read and deleted on the worker thread. It
    // goes through the proxy that the manager would use for the address (the application's
    // without one), looked up here, in the caller's thread.
    StreamingPutReply(const QNetworkRequest& request, QIODevice* body, const QNetworkAccessManager* manager,
                      QObject* parent = nullptr);
    StreamingPutReply(const QNetworkRequest& request, QIODevice* body, QObject* parent = nullptr);
    ~StreamingPutReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override;

    // The network error Qt's manager reports for an HTTP status; NoError below 400.
    static NetworkError statusError(int status);

    // The body could not be read: a local fault, not the network's. errorString() is the
    // device's text then.
    bool bodyReadFailed() const;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void headersIn(int status, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers);
    void progressIn();
    void done(NetworkError error, const QString& text, bool bodyReadFailed, const QByteArray& body);

    std::shared_ptr<StreamingPutShared> _shared;
    QPointer<QThread> _thread;
    qint64 _total;
    QByteArray _answerBody;
    qint64 _answerRead = 0;
    bool _over = false;
    bool _bodyReadFailed = false;
};
