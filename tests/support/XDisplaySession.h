#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <memory>

class QProcess;

// A private X display (Xvfb) for tests and scripts that start GUI programs, optionally with a
// system tray (trayer) on it. stop() ends both; the destructor does too.
class XDisplaySession {
public:
    XDisplaySession();
    ~XDisplaySession();
    XDisplaySession(const XDisplaySession&) = delete;
    XDisplaySession& operator=(const XDisplaySession&) = delete;

    static bool available();

    // Returns once the display answers and, with a tray, once the tray has claimed its place.
    bool start(bool withTray, int timeoutMs = 30000);
    void stop();

    // ":N" while running.
    QString display() const { return m_display; }
    QString errorString() const { return m_error; }
    // base with DISPLAY set and the Qt platform switched to X.
    QProcessEnvironment environment(QProcessEnvironment base) const;
    // A picture of the whole screen, as the import tool writes it; true when written.
    bool screenshot(const QString& path) const;

private:
    bool fail(const QString& error);
    bool waitForTray(int timeoutMs);
    static void endProcess(QProcess* process);

    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_tray;
    QString m_display;
    QString m_error;
};
