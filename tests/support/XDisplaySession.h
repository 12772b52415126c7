#pragma once

#include "XvfbDisplay.h"

#include <QProcessEnvironment>
#include <QString>

#include <memory>

class QProcess;

// A private X display (XvfbDisplay) for tests and scripts that start GUI programs, optionally with
// a system tray (trayer) on it. stop() ends both; the destructor does too.
class XDisplaySession {
public:
    XDisplaySession();
    ~XDisplaySession();
    XDisplaySession(const XDisplaySession&) = delete;
    XDisplaySession& operator=(const XDisplaySession&) = delete;

    static bool available();
    // The screen's geometry for the next start, "1024x768x24" unless set.
    void setScreen(const QString& geometry) { m_screen = geometry; }

    // Returns once the display answers and, with a tray, once the tray has claimed its place.
    bool start(bool withTray, int timeoutMs = 30000);
    void stop();

    // ":N" while running.
    QString display() const { return m_server.display(); }
    qint64 serverPid() const { return m_server.serverPid(); }
    QString errorString() const { return m_error; }
    // base with DISPLAY set and the Qt platform switched to X.
    QProcessEnvironment environment(QProcessEnvironment base) const;
    // A picture of the whole screen, as the import tool writes it; true when written.
    bool screenshot(const QString& path) const;

private:
    bool fail(const QString& error);
    bool waitForTray(int timeoutMs);
    static void endProcess(QProcess* process);

    XvfbDisplay m_server;
    std::unique_ptr<QProcess> m_tray;
    QString m_screen = QStringLiteral("1024x768x24");
    QString m_error;
};
