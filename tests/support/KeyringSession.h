#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class ServerProcess;
class QTemporaryDir;

// A private D-Bus session bus with an unlocked gnome-keyring Secret Service, for tests of code
// that uses libsecret. start() points this process at it: DBUS_SESSION_BUS_ADDRESS, HOME and the
// XDG folders go to a private temporary folder, so child programs started later (secret-tool)
// reach the same keyring. stop() ends both daemons and restores the variables.
// libsecret keeps its bus connection for the life of the process: start one session per test
// program, before the first libsecret call.
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Whether the programs it needs are installed.
    static bool available();

    bool start(int timeoutMs = 30000);
    void stop();

    bool isRunning() const { return m_running; }
    QString errorString() const { return m_error; }
    QString busAddress() const { return m_busAddress; }
    QString folder() const;
    // The environment of this process while the session runs.
    QProcessEnvironment environment() const;

private:
    bool fail(const QString& error);
    bool startBus(int timeoutMs);
    bool startKeyring(int timeoutMs);
    bool defaultCollectionReady();
    void setVariable(const char* name, const QByteArray& value);
    void restoreVariables();
    static void endProcess(QProcess* process);

    struct SavedVariable {
        QByteArray name;
        bool wasSet = false;
        QByteArray value;
    };

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ServerProcess> m_bus;
    std::unique_ptr<ServerProcess> m_keyring;
    QProcessEnvironment m_environment;
    QList<SavedVariable> m_saved;
    QString m_busAddress;
    QString m_error;
    bool m_running = false;
};
