/*
 * Runs an HTTP PUT on a worker thread and presents it as a network reply in the creating thread.
 * The constructor moves the connection and the body to a new thread and starts it; the
 * connection's callbacks post progress, headers and outcome back through a shared block. They land
 * in progressIn, headersIn and done, which turn them into attributes, signals and an error. _over
 * marks the end, set by abort or done, whichever comes first, and what arrives afterwards emits
 * nothing.
 */
#include "Networking/DataPath/StreamingPutReply.h"

#include "Networking/DataPath/HTTPPutConnection.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>

// What the reply (in its own thread) and its connection (in the worker thread) share. Either
// side reaches the other only under the lock, and only while the other is there. A standard
// mutex: thread checkers see it, unlike Qt's own.
struct StreamingPutShared {
    std::mutex mutex;
    StreamingPutReply* reply = nullptr;
    HTTPPutConnection* connection = nullptr;
    std::atomic<qint64> sent{0};
    std::atomic<bool> progressPosted{false};

    // Posts a call to the reply's thread. The lock keeps the destructor from clearing the pointer
    // between the test and the post, and Qt drops calls still queued for a destroyed receiver, so
    // the function can use the reply without testing it.
    template <typename Function>
    void toReply(Function function)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reply)
            QMetaObject::invokeMethod(reply, std::move(function), Qt::QueuedConnection);
    }
};

namespace {
// A worker that has been told to stop answers within an event loop pass; more means it hangs.
constexpr unsigned long WorkerStopWaitMs = 5000;
}

StreamingPutReply::StreamingPutReply(const QNetworkRequest& request, QIODevice* body, QObject* parent)
    : StreamingPutReply(request, body, nullptr, parent)
{
}

StreamingPutReply::StreamingPutReply(const QNetworkRequest& request, QIODevice* body,
                                     const QNetworkAccessManager* manager, QObject* parent)
    : QNetworkReply(parent)
    , _shared(std::make_shared<StreamingPutShared>())
    , _total(request.header(QNetworkRequest::ContentLengthHeader).toLongLong())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PutOperation);
    open(QIODevice::ReadOnly);
    _shared->reply = this;

    // Held weakly, so that a worker outliving the destructor's bounded wait finds the block gone
    // instead of keeping it alive.
    std::weak_ptr<StreamingPutShared> weak = _shared;
    HTTPPutConnection::Callbacks callbacks;
    callbacks.progress = [weak](qint64 sent) {
        auto shared = weak.lock();
        if (!shared)
            return;
        // Stored before the flag is tested, so a report already waiting picks it up: if 100 posts
        // a report and 200 and 300 follow before it runs, the reply emits once, with 300.
        shared->sent = sent;
        // One report waiting at a time: the reply reads the newest count when it gets there.
        if (!shared->progressPosted.exchange(true)) {
            // A plain pointer is enough inside the queued call: it runs only while the reply
            // exists, and the reply holds a reference to the block.
            StreamingPutShared* raw = shared.get();
            shared->toReply([raw]() { raw->reply->progressIn(); });
        }
    };
    callbacks.headersReceived = [weak](const HTTPPutConnection::Answer& answer) {
        if (auto shared = weak.lock()) {
            StreamingPutShared* raw = shared.get();
            shared->toReply([raw, answer]() { raw->reply->headersIn(answer.status, answer.reason, answer.headers); });
        }
    };
    callbacks.done = [weak](const HTTPPutConnection::Outcome& outcome) {
        if (auto shared = weak.lock()) {
            StreamingPutShared* raw = shared.get();
            shared->toReply([raw, outcome]() {
                raw->reply->done(outcome.error, outcome.errorText, outcome.bodyReadFailed, outcome.answer.body);
            });
            // toReply has released the mutex by now; it is not recursive. Clearing the pointer
            // keeps abort and the destructor from posting cancel to a connection about to be
            // deleted.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->connection = nullptr;
        }
        // Reached even when the reply is gone, since the end of the event loop is what leads to
        // the deletion of the connection and the thread.
        QThread::currentThread()->quit();
    };

    auto* thread = new QThread;
    auto* connection = new HTTPPutConnection(request, body, _total, HTTPPutConnection::proxiesFor(manager, request.url()),
                                             std::move(callbacks));
    // Qt moves an object only from the thread it lives in and only without a parent, so the body
    // must arrive parentless and belong to the calling thread.
    if (body)
        body->moveToThread(thread);
    connection->moveToThread(thread);
    _shared->connection = connection;
    _thread = thread;
    connect(thread, &QThread::started, connection, &HTTPPutConnection::start);
    // Qt still carries out deferred deletions for a thread that is finishing, so the connection
    // goes although its event loop has ended.
    connect(thread, &QThread::finished, connection, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

StreamingPutReply::~StreamingPutReply()
{
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->reply = nullptr;
        if (_shared->connection)
            QMetaObject::invokeMethod(_shared->connection, "cancel", Qt::QueuedConnection);
    }
    // The worker closes its socket and lets go of the file before the reply is gone.
    if (_thread && _thread != QThread::currentThread())
        _thread->wait(WorkerStopWaitMs);
}

QNetworkReply::NetworkError StreamingPutReply::statusError(int status)
{
    switch (status) {
    case 400:
    case 418:
        return ProtocolInvalidOperationError;
    case 401:
        return AuthenticationRequiredError;
    case 403:
        return ContentAccessDenied;
    case 404:
        return ContentNotFoundError;
    case 405:
        return ContentOperationNotPermittedError;
    case 407:
        return ProxyAuthenticationRequiredError;
    case 409:
        return ContentConflictError;
    case 410:
        return ContentGoneError;
    case 500:
        return InternalServerError;
    case 501:
        return OperationNotImplementedError;
    case 503:
        return ServiceUnavailableError;
    // Codes without a case of their own fall back to their class: 502 gives UnknownServerError,
    // 422 UnknownContentError and 302 no error.
    default:
        if (status >= 500)
            return UnknownServerError;
        if (status >= 400)
            return UnknownContentError;
        return NoError;
    }
}

bool StreamingPutReply::bodyReadFailed() const
{
    return _bodyReadFailed;
}

void StreamingPutReply::abort()
{
    if (_over)
        return;
    // Set before any signal, so that a slot calling abort again returns at once and the outcome of
    // the cancelled connection is ignored.
    _over = true;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        if (_shared->connection)
            QMetaObject::invokeMethod(_shared->connection, "cancel", Qt::QueuedConnection);
    }
    QNetworkReply::close();
    // Must follow close(), which resets the device's error string.
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    setFinished(true);
    emit errorOccurred(OperationCanceledError);
    emit finished();
}

qint64 StreamingPutReply::bytesAvailable() const
{
    // The base class counts what QIODevice has already pulled into its own buffer: if it took all
    // 100 bytes and handed out 10, this is 0 + 90.
    return _answerBody.size() - _answerRead + QNetworkReply::bytesAvailable();
}

bool StreamingPutReply::isSequential() const
{
    return true;
}

qint64 StreamingPutReply::readData(char* data, qint64 maxSize)
{
    const qint64 count = std::min<qint64>(maxSize, _answerBody.size() - _answerRead);
    // The answer body arrives whole in done, so before the end an empty read means nothing yet
    // (0), and after it the end of the data (-1).
    if (count <= 0)
        return _over ? -1 : 0;
    std::memcpy(data, _answerBody.constData() + _answerRead, static_cast<size_t>(count));
    _answerRead += count;
    return count;
}

void StreamingPutReply::headersIn(int status, const QByteArray& reason,
                                  const QList<QPair<QByteArray, QByteArray>>& headers)
{
    if (_over)
        return;
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    // Repeated headers are joined as Qt's manager joins them.
    QList<QByteArray> names;
    // Keyed by the lower-case name, while the first spelling is the one kept: "X-Tag: a" and
    // "x-tag: b" become X-Tag with the value "a, b".
    QHash<QByteArray, QByteArray> values;
    for (const auto& header : headers) {
        const QByteArray key = header.first.toLower();
        if (!values.contains(key)) {
            names.append(header.first);
            values.insert(key, header.second);
        } else {
            // Cookies are parted by a line break because a comma can occur inside one, in its
            // expiry date.
            values[key] += (key == "set-cookie" ? "\n" : ", ") + header.second;
        }
    }
    for (const QByteArray& name : names)
        setRawHeader(name, values.value(name.toLower()));
    emit metaDataChanged();
}

void StreamingPutReply::progressIn()
{
    // Lowered before the count is read: a count stored after that read then posts a report of its
    // own. The other way round it could go unreported until the next one.
    _shared->progressPosted = false;
    if (!_over)
        emit uploadProgress(_shared->sent, _total);
}

void StreamingPutReply::done(NetworkError error, const QString& text, bool bodyReadFailed, const QByteArray& body)
{
    if (_over)
        return;
    // Delivers the last count while _over is still false; afterwards progressIn would emit
    // nothing.
    progressIn();
    _over = true;
    _bodyReadFailed = bodyReadFailed;
    _answerBody = body;
    NetworkError result = error;
    QString resultText = text;
    const QVariant status = attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A transport error keeps its own code and text; the status is looked at only without one. A
    // 404 with the reason "Not Found" becomes ContentNotFoundError, its text ending in "server
    // replied: Not Found".
    if (result == NoError && status.isValid()) {
        result = statusError(status.toInt());
        if (result != NoError)
            resultText = QStringLiteral("Error transferring %1 - server replied: %2")
                             .arg(url().toString(), QString::fromLatin1(
                                                        attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
    }
    if (result != NoError)
        setError(result, resultText);
    // Error, body and finished state are in place before the signals below, so their slots see the
    // final result.
    setFinished(true);
    if (result != NoError)
        emit errorOccurred(result);
    if (!_answerBody.isEmpty())
        emit readyRead();
    emit finished();
}
