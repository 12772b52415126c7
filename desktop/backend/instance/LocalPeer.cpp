#include "instance/LocalPeer.h"

#include "app/RuntimeFolder.h"

#include <QByteArray>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QtEndian>

#include <memory>

namespace {
const QByteArray ack = QByteArrayLiteral("ack");
}

LocalPeer::LocalPeer(const QString& appId, QObject* parent)
    : QObject(parent)
    , m_id(appId.toLower())
    , m_server(new QLocalServer(this))
{
    const QString prefix = appId.left(6);
    const QByteArray idBytes = m_id.toUtf8();
    const quint16 checksum = qChecksum(idBytes.constData(), static_cast<uint>(idBytes.size()));
    m_socketName = QStringLiteral("qtsingleapp-") + prefix + QLatin1Char('-') + QString::number(checksum, 16)
                   + sessionSuffix();
    // Only the owner may connect or lock: the runtime folder is private, and the socket is made
    // user-only as well for the case that the temporary folder serves.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);

    m_lockFile.setFileName(runtimeFolder() + QLatin1Char('/') + m_socketName + QStringLiteral("-lockfile"));
    if (m_lockFile.open(QIODevice::ReadWrite))
        m_lockFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    else
        qWarning().noquote() << "LocalPeer: could not open the lock file" << m_lockFile.fileName()
                             << m_lockFile.errorString();
}

LocalPeer::~LocalPeer() = default;

QString LocalPeer::sessionSuffix()
{
    // The login session plays the part of the Windows terminal session: two sessions of one
    // user each run their own instance.
    const QString session = qEnvironmentVariable("XDG_SESSION_ID").toLower();
    if (session.isEmpty())
        return QString();
    QString safe;
    for (const QChar c : session)
        safe += c.isLetterOrNumber() ? c : QLatin1Char('_');
    return QLatin1Char('-') + safe;
}

QString LocalPeer::socketPath() const
{
    return runtimeFolder() + QLatin1Char('/') + m_socketName;
}

bool LocalPeer::isAnotherInstanceRunning()
{
    if (m_lockFile.isLocked())
        return false;
    if (!m_lockFile.isOpen())
        return false; // nothing to decide with: run rather than refuse to start
    return !m_lockFile.lock(QtLP_Private::QtLockedFile::WriteLock, false);
}

bool LocalPeer::sendToRunningInstance(const QString& message)
{
    if (!isAnotherInstanceRunning())
        return false;
    const QByteArray text = message.toUtf8();
    if (static_cast<quint64>(text.size()) > maxMessageBytes) {
        qWarning() << "LocalPeer::sendToRunningInstance: message too long," << text.size() << "bytes";
        return false;
    }

    auto socket = std::make_unique<QLocalSocket>();
    bool connected = false;
    for (int attempt = 0; attempt < 2 && !connected; ++attempt) {
        if (attempt > 0)
            QThread::msleep(connectRetryDelayMs);
        socket->connectToServer(socketPath(), QIODevice::ReadWrite);
        connected = socket->waitForConnected(connectTimeoutMs);
    }
    if (!connected)
        return false;

    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame.data());
    frame += text;
    socket->write(frame);
    QDeadlineTimer written(writeTimeoutMs);
    while (socket->bytesToWrite() > 0) {
        if (written.hasExpired() || !socket->waitForBytesWritten(static_cast<int>(written.remainingTime())))
            return false;
    }

    QByteArray answer(ack.size(), Qt::Uninitialized);
    if (!readExactly(socket.get(), answer.data(), answer.size(), ackTimeoutMs, ackTimeoutMs))
        return false;
    return answer == ack;
}

void LocalPeer::listen()
{
    // This process holds the lock, so a socket file here can only be one that a crashed
    // instance left behind; listening would fail on it.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath()))
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s",
                 m_server->errorString().toLocal8Bit().constData());
    connect(m_server, &QLocalServer::newConnection, this, &LocalPeer::receiveConnection, Qt::UniqueConnection);
}

bool LocalPeer::readExactly(QLocalSocket* socket, char* data, qint64 size, int waitMs, int totalMs)
{
    // Each wait is bounded, and so is their sum: a sender that trickles cannot hold the GUI
    // thread longer than totalMs. A sender that closes ends the wait at once.
    const QDeadlineTimer total(totalMs);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = socket->read(data + done, size - done);
        if (got < 0)
            return false;
        done += got;
        if (done == size)
            break;
        if (socket->state() != QLocalSocket::ConnectedState && socket->bytesAvailable() == 0)
            return false;
        const int wait = static_cast<int>(qMin<qint64>(waitMs, total.remainingTime()));
        if (wait <= 0 || (!socket->waitForReadyRead(wait) && socket->bytesAvailable() == 0))
            return false;
    }
    return true;
}

void LocalPeer::receiveConnection()
{
    QLocalSocket* socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    std::unique_ptr<QLocalSocket> owner(socket);
    owner->setParent(nullptr);

    uchar lengthField[4];
    if (!readExactly(socket, reinterpret_cast<char*>(lengthField), 4, lengthTimeoutMs, lengthTimeoutMs)) {
        qWarning("QtLocalPeer: Message reception failed %s", "before the length arrived");
        return;
    }
    const quint32 length = qFromBigEndian<quint32>(lengthField);
    // A length with its top bit set is negative as the sender's signed field: refused with the
    // rest, before any buffer is sized to it.
    if (length > maxMessageBytes) {
        qWarning("QtLocalPeer: Message reception failed %s %u", "length out of bounds:", length);
        return;
    }
    QByteArray text(static_cast<int>(length), Qt::Uninitialized);
    if (!readExactly(socket, text.data(), text.size(), blockTimeoutMs, lengthTimeoutMs)) {
        // Neither delivered nor acknowledged: the sender learns that it did not arrive.
        qWarning("QtLocalPeer: Message reception failed %s",
                 socket->errorString().toLatin1().constData());
        return;
    }

    socket->write(ack);
    socket->waitForBytesWritten(ackWriteTimeoutMs);
    owner.reset();
    emit messageReceived(QString::fromUtf8(text));
}
