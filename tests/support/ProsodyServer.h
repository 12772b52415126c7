#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

// A real prosody on loopback for tests of the messaging client: a configuration written at run
// time into a private folder (free ports, client connections that require TLS, BOSH over HTTPS
// on /http-bind, stream management, ping, offline storage, vCards), accounts made with
// prosodyctl, run in the foreground as a child of the test. stop() and start() again keep the
// ports and the accounts, so a test can take the server away and bring it back.
class ProsodyServer {
public:
    struct Options {
        QString domain = QStringLiteral("halvoren.com");
        // PEM certificate and key served on both the client port and the HTTPS port.
        QString certificatePath;
        QString keyPath;
        // More modules to load, and more lines for the end of the global section.
        QStringList extraModules;
        QString extraGlobalConfig;
        // Lines appended after the VirtualHost line (e.g. components of a later test).
        QString extraHostConfig;
        // When set, a user directory (jabber:iq:search with data forms) on this address searches
        // the vCards of the host's accounts.
        QString searchComponent;
    };

    ProsodyServer();
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer&) = delete;
    ProsodyServer& operator=(const ProsodyServer&) = delete;

    static bool available();

    // Writes the configuration (once) and starts the server; returns when both ports accept.
    bool start(const Options& options, int timeoutMs = 20000);
    // Starts again with the configuration of the first start.
    bool start(int timeoutMs = 20000);
    // Ends the server: gracefully (SIGTERM, streams closed) or at once (SIGKILL, sockets reset).
    void stop(bool graceful = true);
    bool isRunning() const;
    // Freezes the server (SIGSTOP): its sockets stay open and nothing answers, as with a server
    // that hangs; resume() lets it go on (SIGCONT).
    bool pause();
    bool resume();

    bool registerUser(const QString& user, const QString& password);

    QString domain() const { return m_options.domain; }
    quint16 clientPort() const { return m_clientPort; }
    quint16 httpsPort() const { return m_httpsPort; }
    QString folder() const;
    QString errorString() const { return m_error; }
    // The server's log so far (for failure messages).
    QString log() const;

    // A loopback port that no socket holds at the moment of the call.
    static quint16 freePort();

private:
    bool fail(const QString& error);
    bool writeConfig();
    bool waitForPort(quint16 port, int timeoutMs);
    // prosody logs a port it cannot bind and runs on without it.
    bool portTaken() const;
    QString configPath() const;

    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_clientPort = 0;
    quint16 m_httpsPort = 0;
    bool m_paused = false;
    QString m_error;
};
