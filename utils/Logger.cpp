#include "utils/Logger.h"

#include "BuildInfo.h"
#include "utils/ExternalEnvironment.h"
#include "utils/LoggerImpl.h"

#include <QReadLocker>
#include <QReadWriteLock>
#include <QSysInfo>
#include <QWriteLocker>
#include <QtGlobal>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// Process-wide. Never freed: the handler may still run from other threads' exits after main.
struct LoggerState {
    // Readers are the threads that log; the writer switches logging on or off, so the handler
    // never uses an implementation that is being destroyed.
    QReadWriteLock lock;
    LoggerImpl* implementation = nullptr;
    std::atomic<bool> mirror{false};
    std::atomic<Logger*> instance{nullptr};
};

// Set while this thread switches logging: a message raised meanwhile (by Qt or the log library)
// must not wait for the lock that this same thread holds.
thread_local bool t_switching = false;

LoggerState& state()
{
    static LoggerState* const s = new LoggerState;
    return *s;
}

void messageHandler(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.isEmpty() || t_switching)
        return;
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    if (s.implementation)
        s.implementation->write(text, s.mirror);
}

} // namespace

Logger::Logger(const QString& dataPath, int argc, char** argv)
    : m_dataPath(dataPath)
{
    LoggerState& s = state();
    s.instance = this;
    qInstallMessageHandler(messageHandler);

    bool mirror = ExternalEnvironment::get().useStdOut();
    for (int i = 1; i < argc && argv; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--stdout") == 0)
            mirror = true;
    }
    s.mirror = mirror;

    set(ExternalEnvironment::get().isLoggerEnabled());
}

Logger::~Logger()
{
    set(false);
    Logger* self = this;
    state().instance.compare_exchange_strong(self, nullptr);
}

Logger* Logger::instance()
{
    return state().instance;
}

void Logger::set(bool on)
{
    LoggerState& s = state();
    QWriteLocker locker(&s.lock);
    t_switching = true;
    struct Reset {
        ~Reset() { t_switching = false; }
    } reset;
    try {
        if (on) {
            if (s.implementation)
                return;
            std::unique_ptr<LoggerImpl> implementation(new LoggerImpl(logsLocation()));
            const bool mirror = s.mirror;
            implementation->write(QStringLiteral(" "), mirror);
            implementation->write(
                QStringLiteral("============================== Logger started =============================="), mirror);
            implementation->write(QStringLiteral("Branch: %1").arg(QString::fromUtf8(BuildInfo::ReleaseBranch)), mirror);
            implementation->write(QStringLiteral("Build: %1").arg(QString::fromUtf8(BuildInfo::Version)), mirror);
            implementation->write(QStringLiteral("Platform: ") + QSysInfo::prettyProductName(), mirror);
            s.implementation = implementation.release();
        } else {
            if (!s.implementation)
                return;
            std::unique_ptr<LoggerImpl> implementation(s.implementation);
            s.implementation = nullptr;
            implementation->write(
                QStringLiteral("============================== Logger ended =============================="), s.mirror);
        }
    } catch (...) {
        // A failing log library must not take the program down; it runs on without a log.
    }
}

bool Logger::isOn() const
{
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    return s.implementation != nullptr;
}

QString Logger::logsLocation() const
{
    return m_dataPath + QStringLiteral("/logs");
}

QString Logger::currentLogName() const
{
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    return s.implementation ? s.implementation->currentLogName() : QString();
}

QString Logger::prevLogName() const
{
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    return s.implementation ? s.implementation->prevLogName() : QString();
}

QString Logger::performanceLogName() const
{
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    return s.implementation ? s.implementation->performanceLogName() : QString();
}

QString Logger::prevPerformanceLogName() const
{
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    return s.implementation ? s.implementation->prevPerformanceLogName() : QString();
}

void Logger::logPerformance(const QString& line)
{
    LoggerState& s = state();
    QReadLocker locker(&s.lock);
    if (s.implementation)
        s.implementation->writePerformance(line);
}
