#pragma once

// Collects the lines logged under the network tests' category while it lives, so that a test can
// see what was logged (and what was not) without depending on the log files.

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

class NetCheckLog {
public:
    NetCheckLog()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("NetCheck.debug=true"));
        s_instance = this;
        m_previous = qInstallMessageHandler(&NetCheckLog::handle);
    }
    ~NetCheckLog()
    {
        qInstallMessageHandler(m_previous);
        s_instance = nullptr;
    }

    QStringList lines() const
    {
        QMutexLocker locker(&m_lock);
        return m_lines;
    }
    int count(const QString& line) const { return lines().count(line); }
    void clear()
    {
        QMutexLocker locker(&m_lock);
        m_lines.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        NetCheckLog* log = s_instance;
        if (log && context.category && qstrcmp(context.category, "NetCheck") == 0) {
            QMutexLocker locker(&log->m_lock);
            log->m_lines.append(message);
            return;
        }
        if (log && log->m_previous)
            log->m_previous(type, context, message);
    }

    static inline NetCheckLog* s_instance = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_lock;
    QStringList m_lines;
};
