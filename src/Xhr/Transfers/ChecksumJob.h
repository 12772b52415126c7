#pragma once

#include "utils/shipworks_global.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QIODevice;
class QObject;

// MD5 checksums of a list of files, computed by one task of the program's WorkPool (never Qt's
// global pool, which Qt itself waits for on the window's thread). Nobody ever waits for the task:
// every thread of the pool may be busy for minutes. A job that has not started when it is
// cancelled never reads; one that reads stops before its next block, so that a job's owner going
// away also ends the reading that the pool's end at exit waits for. The task owns what it needs;
// it hands each digest to its owner's event loop, and never after the owner cancelled it.
class SHIPWORKS_AUTOTEST_EXPORT ChecksumJob {
public:
    // Called on the owner's thread with the file's position and its digest; a null digest for a
    // file that could not be read whole, or that was not as its source said.
    using Digest = std::function<void(int index, const QString& md5)>;

    // One file to read. Its digest counts only when the file has that size and modification time
    // before and after the read (size -1 and an invalid time: anything).
    struct Source {
        QString path;
        qint64 size = -1;
        QDateTime modified;
    };

    // logName starts the task's log lines: the owner whose files it reads.
    explicit ChecksumJob(const char* logName) : m_logName(logName) {}
    ~ChecksumJob();
    ChecksumJob(const ChecksumJob&) = delete;
    ChecksumJob& operator=(const ChecksumJob&) = delete;

    // One job at a time: a job of before is cancelled. owner lives in the calling thread, and
    // outlives the job or cancels it first.
    void start(QObject* owner, const QList<Source>& sources, Digest digest);
    // Returns at once: what the task has not delivered yet never reaches the owner.
    void cancel();
    // Started, neither cancelled nor ended with its last digest delivered.
    bool isRunning() const;

    // Lower-case hex MD5 of what the device gives in reads of at most 4096 bytes; a null string
    // when cancel is set before a read, or the device is not open or fails to read.
    static QString md5(QIODevice& device, const std::atomic<bool>* cancel = nullptr);

private:
    struct State {
        std::atomic<bool> cancel{false};
        // Written and read on the owner's thread only.
        bool ended = false;
        // The owner, until it cancels: read and cleared under the mutex, so that nothing is posted
        // to an owner that has gone.
        std::mutex mutex;
        QObject* owner = nullptr;
    };
    static void post(const std::shared_ptr<State>& state, std::function<void()> call);
    static QString digestOf(const Source& source, const std::atomic<bool>& cancel);

    const char* m_logName;
    std::shared_ptr<State> m_state;
};
