#pragma once

#include <QString>

#include <memory>

class QProcess;

// A private X display for tests and scripts: an Xvfb of its own, on a display number proven to be
// that server's before it is used. Clients of display :N connect to the abstract socket of their
// network namespace first and to the socket file in /tmp after it, so :N is taken only when both
// answer from this server; a number another server holds, also one of another network namespace
// (which shows only its socket file), is passed over. start() also points this process at the
// display; the display ends with the object.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    static bool available();
    // Where clients of display :N connect: the abstract socket (one per network namespace), then
    // the socket file (one per /tmp).
    enum class Socket { Abstract, File };
    // A connection to the socket of display :number, -1 when nothing takes it.
    static int connectTo(int number, Socket socket);
    // The pid of the process listening there, as the kernel names a connection's peer; 0 when
    // nothing answers.
    static qint64 listenerOf(int number, Socket socket);
    // Starts the server with one screen of the given geometry ("1280x1024x24"); this process's
    // environment is left alone.
    bool launch(const QString& screen, int timeoutMs);
    // launch(), then DISPLAY and QT_QPA_PLATFORM=xcb for this process: call it before the
    // application object exists.
    bool start(int timeoutMs = 20000);
    void stop();
    // ":N" while running.
    QString display() const { return m_display; }
    qint64 serverPid() const;
    QString errorString() const { return m_error; }

private:
    bool answersFromOwnServer(int number) const;

    std::unique_ptr<QProcess> m_process;
    QString m_display;
    int m_number = -1;
    QString m_error;
};
