#include "utils/LoggerImpl.h"

#include <QCoreApplication>
#include <QDir>

#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <cstdio>
#include <memory>
#include <new>

namespace {
constexpr long maxFileSize = 52428800;
constexpr int backupCount = 1;
// log4cplus's %d is UTC, so the trailing "Z" is true.
const char* const mainPattern = "%d{%Y-%m-%dT%H:%M:%S:%qZ} %m%n";
const char* const performancePattern = " %d{%s%q},%m%n";

// log4cplus does not come back after its shutdown, so switching logging off must not shut it
// down: one initialiser is kept for the life of the process.
// It lives in static storage, never destroyed and never on the heap, so that no leak check
// takes it for lost.
void keepLibraryInitialised()
{
    alignas(log4cplus::Initializer) static unsigned char storage[sizeof(log4cplus::Initializer)];
    static log4cplus::Initializer* const forProcess = new (storage) log4cplus::Initializer;
    Q_UNUSED(forProcess)
}

log4cplus::Logger mainLogger()
{
    return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("default"));
}

log4cplus::Logger performanceLogger()
{
    return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("Performance"));
}

log4cplus::SharedAppenderPtr rollingFile(const QString& path, const char* pattern)
{
    log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(
        path.toStdString(), maxFileSize, backupCount, true /* immediate flush */, true /* create folders */));
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(pattern)));
    return appender;
}

void attach(log4cplus::Logger logger, const log4cplus::SharedAppenderPtr& appender)
{
    logger.removeAllAppenders();
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // Lines go to our file only, not also to the console of the basic configuration.
    logger.setAdditivity(false);
    logger.addAppender(appender);
}
} // namespace

LoggerImpl::LoggerImpl(const QString& logsFolder)
    : m_currentLogName(QCoreApplication::applicationName() + QStringLiteral(".log"))
    , m_prevLogName(m_currentLogName + QStringLiteral(".1"))
    , m_performanceLogName(QStringLiteral("Performance.log"))
    , m_prevPerformanceLogName(m_performanceLogName + QStringLiteral(".1"))
{
    keepLibraryInitialised();
    const QDir folder(logsFolder);
    m_mainAppender = rollingFile(folder.filePath(m_currentLogName), mainPattern);
    m_performanceAppender = rollingFile(folder.filePath(m_performanceLogName), performancePattern);
    log4cplus::BasicConfigurator::doConfigure();
    attach(mainLogger(), m_mainAppender);
    attach(performanceLogger(), m_performanceAppender);
}

LoggerImpl::~LoggerImpl()
{
    mainLogger().removeAllAppenders();
    performanceLogger().removeAllAppenders();
    log4cplus::Logger::getRoot().removeAllAppenders();
    m_mainAppender->close();
    m_performanceAppender->close();
}

void LoggerImpl::write(const QString& text, bool mirror)
{
    const QByteArray utf8 = text.toUtf8();
    log4cplus::Logger logger = mainLogger();
    if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL))
        logger.forcedLog(log4cplus::TRACE_LOG_LEVEL, utf8.toStdString(), "utils\\Logger.cpp", 133, __func__);
    if (mirror) {
        // One write per line, so that lines of several threads do not interleave.
        const QByteArray line = utf8 + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
}

void LoggerImpl::writePerformance(const QString& line)
{
    log4cplus::Logger logger = performanceLogger();
    if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL))
        logger.forcedLog(log4cplus::TRACE_LOG_LEVEL, line.toUtf8().toStdString(), __FILE__, __LINE__, __func__);
}
