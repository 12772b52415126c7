#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QIODevice;

// MD5 checksums of a list of files, computed by one task of the global thread pool. The task
// owns nothing of its caller: it reads the paths it was given and hands each digest to a
// callback on its own thread. Stopped through a flag checked before every read.
class SHIPWORKS_AUTOTEST_EXPORT ChecksumJob {
public:
    // Called on the pool's thread with the file's position and its digest.
    using Digest = std::function<void(int index, const QString& md5)>;

    // logName starts the task's log lines: the owner whose files it reads.
    explicit ChecksumJob(const char* logName) : m_logName(logName) {}
    ~ChecksumJob();
    ChecksumJob(const ChecksumJob&) = delete;
    ChecksumJob& operator=(const ChecksumJob&) = delete;

    // One job at a time: a running one is stopped and waited for first.
    void start(const QStringList& paths, Digest digest);
    void cancel();
    // Returns once the task has ended (at once when none runs).
    void wait();
    bool isRunning() const;

    // Lower-case hex MD5 of what the device gives in reads of at most 4096 bytes; a null
    // string when cancel is set before a read.
    static QString md5(QIODevice& device, const std::atomic<bool>* cancel = nullptr);

private:
    struct State {
        std::atomic<bool> cancel{false};
        std::mutex mutex;
        std::condition_variable ended;
        bool running = true;
    };

    const char* m_logName;
    std::shared_ptr<State> m_state;
};
