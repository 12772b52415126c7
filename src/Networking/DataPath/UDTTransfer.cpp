/*
 * Runs a transfer on a worker thread and speaks the framed message protocol with the gateway.
 * startTransfer creates the socket and the thread, and the thread enters runThread, which calls
 * the derived work(), turns what it throws into the action's error and emits finished. Inside
 * work(), connect comes first, then the messages, then disconnect. abort may come from another
 * thread: it sets _cancelled, closes the socket so that pending calls fail, and waits on
 * _workerDone. _mutex guards _socket, _worker and _connecting, and it is not held during network
 * calls.
 */
#include "Networking/DataPath/UDTTransfer.h"

#include "Networking/DataPath/EPollImpl.h"
#include "Networking/DataPath/FerrixFrame.h"
#include "Networking/DataPath/UDTSocket.h"
#include "ferrix.pb.h"
#include "shipworks_env.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QThread>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How often a worker waiting for a blocking call looks whether it was cancelled.
constexpr int CancelCheckMs = 20;

// A blocking call that the worker can walk away from: it runs in a detached thread with its own
// references, so that abort never waits for a resolver or a handshake that does not answer.
template <typename Result>
class DetachedCall {
public:
    // The callable may outlive this object and its creator, so it must own or share all it uses.
    // It must not throw, because an exception leaving a std::thread ends the process.
    explicit DetachedCall(std::function<Result()> call)
        : _state(std::make_shared<State>())
    {
        std::thread([state = _state, call = std::move(call)] {
            // Runs without the lock: wait has to reacquire the mutex after each interval, and
            // could not look at the cancel flag while the call held it.
            Result result = call();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->result = std::move(result);
            state->done = true;
            state->condition.notify_all();
        }).detach();
    }

    // The call's result; false when cancelled first (the call then ends on its own).
    bool wait(const std::atomic<bool>& cancelled, Result& result)
    {
        std::unique_lock<std::mutex> lock(_state->mutex);
        // The wait ends as soon as the result is there; otherwise cancellation is noticed after
        // about 20 ms. A finished result wins over a cancellation that came at the same time, so
        // callers check the flag again themselves.
        while (!_state->condition.wait_for(lock, std::chrono::milliseconds(CancelCheckMs),
                                           [this] { return _state->done; })) {
            if (cancelled)
                return false;
        }
        result = _state->result;
        return true;
    }

private:
    // Shared by the detached thread and the waiting object; whichever lets go last frees it.
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        Result result{};
    };
    std::shared_ptr<State> _state;
};

// The address is meaningful only while error is 0.
struct Resolved {
    int error = 0;
    sockaddr_in address{};
};

// Asks for IPv4 only, to match the sockets that UDTSocket creates, and uses the first address
// found.
Resolved resolve(const QByteArray& host, const QByteArray& service)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.constData(), service.constData(), &hints, &found);
    Resolved resolved;
    // Success with an empty list is turned into an error, so that the copy below never reads
    // through a null pointer.
    resolved.error = error == 0 && !found ? EAI_NONAME : error;
    if (resolved.error == 0)
        memcpy(&resolved.address, found->ai_addr, sizeof(sockaddr_in));
    if (found)
        freeaddrinfo(found);
    return resolved;
}

} // namespace

// The worker thread of one action.
class UDTThread : public QThread {
public:
    explicit UDTThread(UDTTransfer* action)
        : _action(action)
    {
        setObjectName(QStringLiteral("UDTThread"));
    }

protected:
    void run() override { _action->runThread(); }

private:
    UDTTransfer* _action;
};

UDTTransfer::UDTFailure::UDTFailure(const QString& i_message)
    : code(TransferAction::NetworkFailure)
    , message(i_message)
{
}

UDTTransfer::UDTFailure::UDTFailure(int i_code, const QString& i_message)
    : code(i_code)
    , message(i_message)
{
}

namespace {
QString socketErrorText(int code, const std::string& text)
{
    // Code 0 means the call left no error behind, for instance when recv returned 0 bytes.
    return code ? QString::fromStdString(text) : QStringLiteral("unknown socket error");
}
} // namespace

UDTTransfer::UDTFailure::UDTFailure(const SocketImpl& socket)
    : UDTFailure(TransferAction::NetworkFailure, socketErrorText(socket.lastErrorCode, socket.lastErrorText))
{
}

UDTTransfer::UDTFailure::UDTFailure(const EPollImpl& epoll)
    : UDTFailure(TransferAction::NetworkFailure, socketErrorText(epoll.lastErrorCode, epoll.lastErrorText))
{
}

UDTTransfer::UDTFailure UDTTransfer::UDTFailure::badMessage()
{
    return UDTFailure(QStringLiteral("Bad message received"));
}

UDTTransfer::UDTTransfer(const QUrl& url, const QString& token, const QByteArray& key)
    : _url(url)
    , _token(token)
    , _key(key)
{
}

UDTTransfer::~UDTTransfer()
{
    stopWorker();
}

void UDTTransfer::stopWorker()
{
    abort();
    std::unique_ptr<QThread> thread;
    {
        std::unique_lock<std::mutex> locker(_mutex);
        // Taken out under the lock but joined outside it, because runThread needs _mutex for its
        // last step.
        thread = std::move(_thread);
    }
    if (!thread)
        return;
    if (thread.get() == QThread::currentThread()) {
        // Released from its own finished signal: the thread cannot join itself and ends alone.
        QObject::connect(thread.get(), &QThread::finished, thread.get(), &QObject::deleteLater);
        thread.release();
        return;
    }
    // abort returns once _worker is null, but the thread may still be leaving run, and a QThread
    // must not be destroyed before it has finished.
    thread->wait();
}

bool UDTTransfer::isRunning() const
{
    // Stays true while finished is being emitted, since runThread clears _worker only afterwards.
    std::unique_lock<std::mutex> locker(_mutex);
    return _worker != nullptr;
}

void UDTTransfer::abort()
{
    std::unique_lock<std::mutex> locker(_mutex);
    _cancelled = true;
    _isAborted = true;
    // A handshake under way is left alone: closing would wait for it. The worker walks away.
    if (_socket && !_connecting)
        _socket->close();
    // From the worker itself (a direct connection to one of its signals) there is nobody to wait
    // for: the closed socket ends the work.
    if (QThread::currentThread() != _worker) {
        // The loop covers spurious wake-ups, and waiting releases _mutex so that the worker can
        // clear _worker. Without a worker it is skipped.
        while (_worker)
            _workerDone.wait(locker);
        _socket.reset();
    }
}

QVariantMap UDTTransfer::statistics()
{
    std::shared_ptr<SocketImpl> socket;
    {
        std::unique_lock<std::mutex> locker(_mutex);
        // The copied reference keeps the socket alive, so the library can be queried without
        // holding up abort or the worker.
        socket = _socket;
    }
    return socket ? socket->statistics() : QVariantMap();
}

TransferFileData::PerformanceData UDTTransfer::performanceData()
{
    std::shared_ptr<SocketImpl> socket;
    {
        std::unique_lock<std::mutex> locker(_mutex);
        socket = _socket;
    }
    TransferFileData::PerformanceData data;
    if (!socket)
        return data;
    const SocketImpl::Perf perf = socket->perfmon();
    // No packet yet means no loss, not a division by zero.
    data.sendLossPercent = perf.packetsSent ? double(perf.sendLosses) * 100.0 / double(perf.packetsSent) : 0;
    // For example, 5 losses against 200 received packets give 2.5 percent.
    data.receiveLossPercent =
        perf.packetsReceived ? double(perf.receiveLosses) * 100.0 / double(perf.packetsReceived) : 0;
    data.sendRateMbps = perf.sendRateMbps;
    data.receiveRateMbps = perf.receiveRateMbps;
    data.rttMs = perf.rttMs;
    return data;
}

bool UDTTransfer::startTransfer(const TransferFileDataPtr& file, bool download)
{
    {
        std::unique_lock<std::mutex> locker(_mutex);
        // An action runs once: a second start, or a start after abort, is refused.
        if (!file || _isStarted || _cancelled)
            return false;
    }
    if (!prepareFileForStart(file, download))
        return false;

    auto socket = std::make_shared<UDTSocket>();
    // A failed create surfaces later, when the worker's connect finds no handle and reports a
    // failure.
    socket->create();
    const shipworks_env& env = shipworks_env::current();
    const int mss = env.mssValueForUDT();
    const int flowWindow = env.cwndSizeForUDT();
    // Both options must be set before the handshake. Small values keep the library's default: 100
    // is ignored here, 1400 is applied.
    if (mss > 100)
        socket->setMSS(mss);
    if (flowWindow > 2)
        socket->setFlowWindow(flowWindow);

    // Socket, flag and thread are published under one lock. A worker that starts at once waits in
    // socket() until all of them are set.
    std::unique_lock<std::mutex> locker(_mutex);
    _socket = socket;
    _isStarted = true;
    auto* worker = new UDTThread(this);
    _worker = worker;
    _thread.reset(worker);
    worker->start(QThread::InheritPriority);
    return true;
}

void UDTTransfer::runThread()
{
    try {
        work();
    } catch (const UDTFailure& failure) {
        // Closing the socket makes pending calls fail with all sorts of errors, so after a
        // cancellation the failure's own code and text are ignored.
        if (_cancelled) {
            setError(CancelledByUser, abortText(QStringLiteral("Transfer Cancelled by the user")));
        } else {
            logLine(QStringLiteral("failed: %1 %2").arg(failure.code).arg(failure.message));
            setError(failure.code, failure.message.isEmpty() ? QStringLiteral("unknown error") : failure.message);
        }
    } catch (...) {
        // No exception may leave QThread's run, so whatever else was thrown, such as a failed
        // allocation, ends as an error too.
        setError(NetworkFailure, QStringLiteral("UDT: unknown error"));
    }
    // Emitted without the lock, so that a directly connected slot may call isRunning or abort, and
    // before _worker is cleared, so that abort returns only after the signal.
    emitFinished();

    std::unique_lock<std::mutex> locker(_mutex);
    _worker = nullptr;
    _workerDone.notify_all();
}

std::shared_ptr<SocketImpl> UDTTransfer::socket() const
{
    std::unique_lock<std::mutex> locker(_mutex);
    // Even a reference obtained here can be closed by abort at any moment; the next call on it
    // then fails.
    if (!_socket)
        throw UDTFailure(QStringLiteral("cancelled"));
    return _socket;
}

bool UDTTransfer::isCancelled() const
{
    return _cancelled;
}

qint64 UDTTransfer::connect(qint64 totalBytes)
{
    const std::shared_ptr<SocketImpl> connection = socket();
    int port = _url.port();
    // QUrl answers -1 when the address names no port.
    if (port < 1)
        port = DefaultPort;

    const QByteArray host = _url.host().toUtf8();
    const QByteArray service = QByteArray::number(port);
    // Host and service are captured by value because the lookup may go on after the worker has
    // left.
    DetachedCall<Resolved> lookup([host, service] { return resolve(host, service); });
    Resolved resolved;
    if (!lookup.wait(_cancelled, resolved))
        throw UDTFailure(QStringLiteral("cancelled"));
    // The resolver's own codes would collide with the data path's (11001 is a local file error
    // elsewhere): a name that does not resolve is a network failure.
    if (resolved.error != 0)
        throw UDTFailure(NetworkFailure, QString::fromLocal8Bit(gai_strerror(resolved.error)));

    // The library's close waits for a handshake under way (3 s against a silent peer), and abort
    // comes from the GUI thread: abort leaves the socket alone while the handshake runs apart,
    // and a cancelled worker walks away from it.
    {
        std::unique_lock<std::mutex> locker(_mutex);
        // Checked and set under the lock that abort takes: either abort sees _connecting and
        // spares the socket, or the worker sees _cancelled and never starts the handshake.
        if (_cancelled)
            throw UDTFailure(QStringLiteral("cancelled"));
        _connecting = true;
    }
    const sockaddr_in address = resolved.address;
    // The captured reference keeps the socket alive for a handshake that was walked away from; the
    // socket closes when the last reference goes.
    DetachedCall<bool> handshake([connection, address] {
        return connection->connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    });
    bool connected = false;
    const bool returned = handshake.wait(_cancelled, connected);
    {
        std::unique_lock<std::mutex> locker(_mutex);
        _connecting = false;
        // An abort during the handshake did not close the socket, so the flag has to be checked
        // here, before the connection is used.
        if (!returned || _cancelled)
            throw UDTFailure(QStringLiteral("cancelled"));
    }
    if (!connected)
        throw UDTFailure(*connection);

    ferrix::Connect request;
    request.set_token(_token.toUtf8().toStdString());
    request.set_totalbytes(totalBytes);
    // The log gets a copy with the token passed through LogRedaction, while the request keeps the
    // real one.
    ferrix::Connect logged(request);
    logged.set_token(LogRedaction::token(_token).toUtf8().toStdString());
    logLine(QStringLiteral("connecting: ") + messageText(logged));
    sendMessage(request);

    ferrix::ConnectRes answer;
    receiveMessage(answer);
    logLine(QStringLiteral("connected: ") + messageText(answer));
    if (answer.status() != ferrix::ConnectRes::OK)
        throw UDTFailure(QStringLiteral("UDT server refused connection"));
    if (answer.availablebytes() < 0) {
        logLine(QStringLiteral("negative count from the gateway"));
        throw UDTFailure::badMessage();
    }
    // Only negative counts are ruled out here; the caller compares the result with its own file
    // size.
    return answer.availablebytes();
}

void UDTTransfer::disconnect()
{
    logLine(QStringLiteral("disconnecting"));
    // Read before closing, because a socket without a handle answers with an empty map.
    if (_file)
        _file->setStatistics(statistics());
    std::shared_ptr<SocketImpl> connection;
    {
        std::unique_lock<std::mutex> locker(_mutex);
        // Copied directly rather than through socket(), which throws when there is no connection.
        // _socket keeps pointing to the closed object.
        connection = _socket;
    }
    if (connection)
        connection->close();
}

void UDTTransfer::sendMessage(const google::protobuf::Message& message)
{
    const size_t size = message.ByteSizeLong();
    if (size > size_t(FerrixFrame::MaxMessageBytes))
        throw UDTFailure(QStringLiteral("Cannot send message"));
    // Prefix and message go out in one send.
    char fixed[4096];
    std::vector<char> heap;
    char* buffer = fixed;
    // Six bytes are set aside for the prefix: a message of 4090 bytes still fits the fixed buffer,
    // one of 4091 goes to the heap.
    if (size + 6 > sizeof(fixed)) {
        heap.resize(size + 6);
        buffer = heap.data();
    }
    const int prefix = FerrixFrame::writePrefix(quint32(size), buffer);
    if (!message.SerializeToArray(buffer + prefix, int(size)))
        throw UDTFailure(QStringLiteral("Cannot send message"));
    const int length = prefix + int(size);
    // A partial send counts as failure, so messages must be sent while the socket is still
    // blocking.
    if (socket()->send(buffer, length) < length)
        throw UDTFailure(QStringLiteral("Cannot send message"));
}

void UDTTransfer::receiveMessage(google::protobuf::Message& message)
{
    const std::shared_ptr<SocketImpl> connection = socket();
    char prefix[FerrixFrame::MaxPrefixBytes];
    int length = 0;
    int prefixSize = 0;
    // The prefix is read byte by byte, since reading ahead could swallow the start of the next
    // message and there is no buffer to keep it in.
    for (int i = 0;; ++i) {
        if (connection->recv(prefix + i, 1) < 1) {
            // Before the first byte the socket's own error says what happened; after it the
            // message is cut short and counts as bad.
            if (i == 0)
                throw UDTFailure(*connection);
            throw UDTFailure::badMessage();
        }
        const FerrixFrame::Status status =
            FerrixFrame::readPrefix(prefix, i + 1, FerrixFrame::MaxMessageBytes, length, prefixSize);
        if (status == FerrixFrame::Complete)
            break;
        if (status == FerrixFrame::Bad)
            throw UDTFailure::badMessage();
    }

    char fixed[4096];
    std::vector<char> heap;
    char* buffer = fixed;
    if (length > int(sizeof(fixed))) {
        heap.resize(size_t(length));
        buffer = heap.data();
    }
    int received = 0;
    // recv may deliver a message in pieces, say 3000 and then 2000 bytes of 5000. An empty message
    // skips the loop and is parsed from zero bytes.
    while (received < length) {
        const int count = connection->recv(buffer + received, length - received);
        if (count < 1)
            throw UDTFailure::badMessage();
        received += count;
    }
    if (!message.ParseFromArray(buffer, length))
        throw UDTFailure::badMessage();
}

QString UDTTransfer::percentOf(qint64 done, qint64 total)
{
    // An empty total counts as complete, and done is capped: 1 of 3 gives 33.3, 1500 of 1000 gives
    // 100.0.
    return QString::number(total > 0 ? double(std::min(done, total)) * 100.0 / double(total) : 100.0, 'f', 1);
}

QString UDTTransfer::messageText(const google::protobuf::Message& message)
{
    QString text = QString::fromStdString(message.DebugString());
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.trimmed();
}

void UDTTransfer::logLine(const QString& text) const
{
    qDebug().noquote() << logPrefix() << text;
}
