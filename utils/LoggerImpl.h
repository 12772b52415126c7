#pragma once

#include <QString>

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>

// The open log files of a Logger that is on. Keeps log4cplus initialised while it lives.
class LoggerImpl {
public:
    explicit LoggerImpl(const QString& logsFolder);
    ~LoggerImpl();

    LoggerImpl(const LoggerImpl&) = delete;
    LoggerImpl& operator=(const LoggerImpl&) = delete;

    // One message to the main log, and to the standard error stream when mirror is set.
    void write(const QString& text, bool mirror);
    void writePerformance(const QString& line);

    QString currentLogName() const { return m_currentLogName; }
    QString prevLogName() const { return m_prevLogName; }
    QString performanceLogName() const { return m_performanceLogName; }
    QString prevPerformanceLogName() const { return m_prevPerformanceLogName; }

private:
    QString m_currentLogName;
    QString m_prevLogName;
    QString m_performanceLogName;
    QString m_prevPerformanceLogName;
    log4cplus::Initializer m_initializer;
    log4cplus::SharedAppenderPtr m_mainAppender;
    log4cplus::SharedAppenderPtr m_performanceAppender;
};
