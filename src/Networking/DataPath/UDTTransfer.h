#pragma once

#include "Networking/DataPath/TransferAction.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class QThread;
class SocketImpl;
class EPollImpl;

namespace google {
namespace protobuf {
class Message;
}
}

// The common part of the UDT actions: one connection to the ferrix gateway, worked by a thread
// of its own ("UDTThread") that emits the action's signals.
class SHIPWORKS_AUTOTEST_EXPORT UDTTransfer : public TransferAction {
    Q_OBJECT
public:
    static constexpr int DefaultPort = 12345;
    static constexpr int DataBlockSize = 1048576;
    static constexpr int ConfirmationBufferSize = 4096;
    static constexpr int WaitMs = 1000;

    UDTTransfer(const QUrl& url, const QString& token, const QByteArray& key);
    // The most-derived destructor has stopped the worker already (stopWorker).
    ~UDTTransfer() override;

    using TransferAction::start;
    bool isRunning() const override;
    // Closes the connection and returns once the worker has emitted finished.
    void abort() override;
    QVariantMap statistics() override;
    TransferFileData::PerformanceData performanceData() override;

protected:
    // How the work ends itself; runThread turns it into the action's error.
    struct UDTFailure {
        explicit UDTFailure(const QString& message);
        UDTFailure(int code, const QString& message);
        explicit UDTFailure(const SocketImpl& socket);
        explicit UDTFailure(const EPollImpl& epoll);
        // A message of the gateway that the protocol does not allow at this point.
        static UDTFailure badMessage();

        int code;
        QString message;
    };

    virtual void work() = 0;

    // Aborts and joins the worker. Every concrete action calls it first thing in its destructor:
    // later, the worker would find the action half torn down (its work() already gone).
    void stopWorker();
    bool startTransfer(const TransferFileDataPtr& file, bool download);
    void runThread();
    // Connects to the gateway and exchanges Connect/ConnectRes; answers the gateway's count.
    qint64 connect(qint64 totalBytes);
    void disconnect();
    void sendMessage(const google::protobuf::Message& message);
    void receiveMessage(google::protobuf::Message& message);

    // The worker's own reference to the connection; throws when abort has taken it away.
    std::shared_ptr<SocketImpl> socket() const;
    bool isCancelled() const;
    // The text form of a message on one line, for the log.
    static QString messageText(const google::protobuf::Message& message);
    // done of total as a percentage with one decimal, for the progress lines of the log.
    static QString percentOf(qint64 done, qint64 total);
    void logLine(const QString& text) const;

    QUrl _url;
    QString _token;
    std::shared_ptr<SocketImpl> _socket;
    // Standard primitives rather than Qt's: ThreadSanitizer sees their hand-over (the system's Qt
    // library is not instrumented, so waits on a QWaitCondition would read as races).
    mutable std::mutex _mutex;
    std::condition_variable _workerDone;
    QThread* _worker = nullptr;
    std::atomic<bool> _cancelled{false};
    bool _connecting = false; // a handshake runs; guarded by _mutex
    QByteArray _key;

private:
    friend class UDTThread;

    // Owns the worker thread, so that it can be joined; _worker only marks a running one.
    std::unique_ptr<QThread> _thread;
};
