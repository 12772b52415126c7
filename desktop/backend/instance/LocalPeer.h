#pragma once

#include "instance/QtLockedFile.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running program per application id and user session: a lock file decides which process
// is the running instance, and a local socket beside it carries the arguments of a later start
// to it. Messages are a 32-bit big-endian length and UTF-8 text, answered "ack".
// Everything runs in the GUI thread; every wait is bounded.
class LocalPeer : public QObject {
    Q_OBJECT
public:
    // Longest message accepted; a longer length is refused before anything is allocated.
    static const quint32 maxMessageBytes = 1024 * 1024;
    static const int connectTimeoutMs = 2500;
    static const int connectRetryDelayMs = 250;
    static const int writeTimeoutMs = 5000;
    static const int ackTimeoutMs = 5000;
    // Reception: the whole message at most, each further block, and the answer.
    static const int lengthTimeoutMs = 30000;
    static const int blockTimeoutMs = 2000;
    static const int ackWriteTimeoutMs = 1000;

    explicit LocalPeer(const QString& appId, QObject* parent = nullptr);
    ~LocalPeer() override;

    // False when this process holds the lock already or takes it now.
    bool isAnotherInstanceRunning();
    // True only when the running instance acknowledged the message.
    bool sendToRunningInstance(const QString& message);
    // Removes a socket left by a crashed instance first; only the lock holder calls it.
    void listen();

    QString socketName() const { return m_socketName; }
    QString socketPath() const;
    QString lockFilePath() const { return m_lockFile.fileName(); }

signals:
    void messageReceived(const QString& i_msg);

protected slots:
    void receiveConnection();

private:
    static QString sessionSuffix();
    // Reads exactly size bytes, waiting at most waitMs for each block and totalMs in all; false
    // when they did not all come.
    static bool readExactly(QLocalSocket* socket, char* data, qint64 size, int waitMs, int totalMs);

    QString m_id;
    QString m_socketName;
    QLocalServer* m_server;
    QtLP_Private::QtLockedFile m_lockFile;
};
