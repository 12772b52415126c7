#pragma once

// One user of the product in a process of its own (hvpeer-run), driven like the page drives
// the engine: route requests as JSON lines in, replies and pushes as JSON lines out.

#include "utils/QtJson.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <QtTest>

#include <functional>
#include <memory>

class PeerProcess {
public:
    struct Options {
        QString dataFolder;
        QString login;
        QString password;
        QString downloads;
        int protocol = 1;
        // Offers of known contacts start at once, as the program's default has it.
        bool autoAccept = false;
        // More options of hvpeer-run.
        QStringList arguments;
    };

    ~PeerProcess() { stop(); }

    // A new process: what the last one said is forgotten, so no wait can match its events.
    bool start(const Options& options)
    {
        m_events.clear();
        m_buffer.clear();
        m_errors.clear();
        m_process = std::make_unique<QProcess>();
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { readEvents(); });
        QObject::connect(m_process.get(), &QProcess::readyReadStandardError,
                         [this] { m_errors += m_process->readAllStandardError(); });
        const QString program = qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/tests/tools/hvpeer-run");
        QStringList arguments{QStringLiteral("--data"),      options.dataFolder, QStringLiteral("--login"),
                              options.login,                 QStringLiteral("--password"), options.password,
                              QStringLiteral("--downloads"), options.downloads,  QStringLiteral("--protocol"),
                              QString::number(options.protocol)};
        if (options.autoAccept)
            arguments << QStringLiteral("--auto-accept");
        m_process->start(program, arguments + options.arguments);
        return m_process->waitForStarted(10000);
    }

    // Sign-out, then the end of the process.
    void stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        m_process->write("{\"op\": \"quit\"}\n");
        if (!m_process->waitForFinished(30000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    // The end of the process without a word, as a crash or SIGKILL ends it.
    void kill()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        m_process->kill();
        m_process->waitForFinished(10000);
    }

    // The first event from index on that matches, waiting for it; empty on time-out.
    QVariantMap waitFor(const std::function<bool(const QVariantMap&)>& matches, int timeoutMs, int from = 0)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (int i = from; i < m_events.size(); ++i) {
                if (matches(m_events.at(i)))
                    return m_events.at(i);
            }
            if (deadline.hasExpired() || !m_process || m_process->state() == QProcess::NotRunning)
                return QVariantMap();
            QTest::qWait(20);
        }
    }

    // A page request; returns its reply's body, or an empty map when none came in time.
    QVariantMap route(const QString& name, const QStringList& params = {}, const QVariantMap& body = {},
                      int timeoutMs = 30000, bool* conflict = nullptr)
    {
        const int id = ++m_lastId;
        const QVariantMap command{{"op", "route"}, {"route", name}, {"id", id}, {"params", params}, {"body", body}};
        m_process->write(QtJson::serialize(command) + '\n');
        const QVariantMap reply = waitFor(
            [&](const QVariantMap& event) {
                return event.value("event") == "reply" && event.value("route") == name && event.value("id").toInt() == id;
            },
            timeoutMs);
        if (conflict)
            *conflict = reply.value("conflict").toBool();
        return reply.value("body").toMap();
    }

    // The latest map that the page was given of a transfer ("uploads/N" or "downloads/N"), by
    // push or reply, for each event from index on; the predicate picks which of them to wait for.
    QVariantMap waitForTransfer(const QString& key, const std::function<bool(const QVariantMap&)>& matches,
                                int timeoutMs, int from = 0)
    {
        const QString number = key.section(QLatin1Char('/'), 1);
        const QString collection = key.section(QLatin1Char('/'), 0, 0);
        QVariantMap found;
        waitFor(
            [&](const QVariantMap& event) {
                const QVariantMap body = event.value("body").toMap();
                QVariantMap map = body.value(key).toMap();
                if (map.isEmpty())
                    map = body.value(collection).toMap().value(number).toMap();
                if (map.isEmpty() || !matches(map))
                    return false;
                found = map;
                return true;
            },
            timeoutMs, from);
        return found;
    }

    const QList<QVariantMap>& events() const { return m_events; }
    int eventCount() const { return m_events.size(); }
    QString errors() const { return QString::fromUtf8(m_errors); }

private:
    void readEvents()
    {
        m_buffer += m_process->readAllStandardOutput();
        int end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            QJsonParseError error{};
            const QVariantMap event = QtJson::parse(QString::fromUtf8(line), error).toMap();
            if (!event.isEmpty())
                m_events.append(event);
        }
    }

    std::unique_ptr<QProcess> m_process;
    QByteArray m_buffer;
    QByteArray m_errors;
    QList<QVariantMap> m_events;
    int m_lastId = 0;
};
