/*
 * Checks that one LocalPeer per application id gets the lock, that later peers notice it and can
 * hand it text over a local socket, and that broken input does not stop it. In the message tests
 * the first peer calls isAnotherInstanceRunning, which takes the lock, and then listen; another
 * peer sends. The receiver needs the event loop of the main thread while the sender waits for its
 * acknowledgement, so the sender runs on a second thread through runBeside. Sockets and lock files
 * lie in a temporary runtime folder set up by initTestCase.
 */
#include "instance/LocalPeer.h"

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// The single-instance peer: its names, the lock between processes and the message channel,
// also with frames that a well-behaved sender would never write.
class tst_LocalPeer : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_runtime;
    int m_serial = 0;

    // A fresh application id per case, so that no lock or socket of an earlier case interferes.
    QString nextId() { return QStringLiteral("PeerTest%1").arg(++m_serial); }

    // Runs work on a thread of its own while this thread's event loop serves the peer.
    static bool runBeside(const std::function<void()>& work, int timeoutMs = 30000)
    {
        // Atomic because the worker thread sets it while the loop below reads it.
        std::atomic<bool> done{false};
        std::thread thread([&] {
            work();
            done = true;
        });
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Joining has no time limit, so work must end by itself. It cannot be left out: work uses
        // variables of the caller by reference, and they have to outlive the thread.
        thread.join();
        return done;
    }

    // Writes raw bytes to the peer's socket; then either closes at once or returns what came
    // back within answerWaitMs.
    static QByteArray sendRaw(const QString& path, const QByteArray& bytes, bool closeAfter, int answerWaitMs)
    {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(3000))
            return "not connected";
        socket.write(bytes);
        socket.waitForBytesWritten(3000);
        if (closeAfter) {
            socket.disconnectFromServer();
            return QByteArray();
        }
        // The result is not needed: for a refused frame, an empty answer after the wait or after
        // the peer hangs up is what the test hopes for.
        socket.waitForReadyRead(answerWaitMs);
        return socket.readAll();
    }

    // A frame is a four-byte big-endian length followed by the text. The length is given
    // separately so that it can lie: frame(10, "abc") is 00 00 00 0a and three bytes, seven short
    // of what it announces.
    static QByteArray frame(quint32 length, const QByteArray& body)
    {
        QByteArray bytes(4, Qt::Uninitialized);
        qToBigEndian<quint32>(length, bytes.data());
        return bytes + body;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Has to happen before a LocalPeer is made, since the socket and lock paths are built from
        // this folder. The session id is cleared because it would be added to the names.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qunsetenv("XDG_SESSION_ID");
    }

    void names_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("socketName");
        // The checksum is the CRC-16 of the lower-cased id; the prefix keeps the id's case.
        QTest::newRow("program") << "Halvoren" << "qtsingleapp-Halvor-5158";
        QTest::newRow("upper case, same checksum") << "HALVOREN" << "qtsingleapp-HALVOR-5158";
        // The name holds at most the first six characters of the id, so "Halvoren" becomes
        // "Halvor" while "Hv" stays as it is. The checksum is written in hexadecimal.
        QTest::newRow("short id serves entire") << "Hv" << "qtsingleapp-Hv-" + QString::number(qChecksum("hv", 2), 16);
    }
    void names()
    {
        QFETCH(QString, id);
        QFETCH(QString, socketName);
        LocalPeer peer(id);
        QCOMPARE(peer.socketName(), socketName);
        QCOMPARE(peer.socketPath(), m_runtime.path() + "/" + socketName);
        QCOMPARE(peer.lockFilePath(), m_runtime.path() + "/" + socketName + "-lockfile");
        // Nothing has asked for the lock yet, so this also shows that the constructor creates the
        // lock file.
        QVERIFY(QFileInfo(peer.lockFilePath()).permissions() & QFile::WriteOwner);
        QVERIFY(!(QFileInfo(peer.lockFilePath()).permissions() & QFile::ReadOther));
    }

    void loginSessionsHaveTheirOwnInstance()
    {
        qputenv("XDG_SESSION_ID", "c2");
        LocalPeer first(QStringLiteral("Halvoren"));
        qputenv("XDG_SESSION_ID", "7");
        LocalPeer second(QStringLiteral("Halvoren"));
        qunsetenv("XDG_SESSION_ID");
        // The variable has been changed and unset by now; that the name still ends in "c2" shows
        // that it was fixed at construction.
        QCOMPARE(first.socketName(), QStringLiteral("qtsingleapp-Halvor-5158-c2"));
        // Different names mean different lock files, so both peers count as the first instance of
        // their session.
        QVERIFY(!first.isAnotherInstanceRunning());
        QVERIFY(!second.isAnotherInstanceRunning());
    }

    void oneInstanceHoldsTheLock()
    {
        const QString id = nextId();
        auto running = std::make_unique<LocalPeer>(id);
        QVERIFY(!running->isAnotherInstanceRunning());
        QVERIFY(!running->isAnotherInstanceRunning()); // asked again: still this process's lock
        LocalPeer second(id);
        QVERIFY(second.isAnotherInstanceRunning());
        QVERIFY(!second.sendToRunningInstance("nobody listens")); // no socket yet
        // Destroying the holder frees the lock. The second peer still exists but never got it, so
        // the third one can take it.
        running.reset();
        LocalPeer third(id);
        QVERIFY(!third.isAnotherInstanceRunning());
        QVERIFY(!third.sendToRunningInstance("to itself")); // false at once for the running instance
    }

    void lockOfKilledProcessIsFree()
    {
        const QString id = nextId();
        // The unnamed peer creates the lock file and is gone after this statement, which leaves
        // the file free for the flock command.
        const QString lockPath = LocalPeer(id).lockFilePath();
        QProcess holder;
        // With -o the started command does not inherit the lock, so it belongs to the flock
        // process alone and goes when that is killed. The word "locked" tells the test that the
        // lock is held, and cat keeps the command alive until its input is closed.
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("-x"), QStringLiteral("-o"), lockPath, QStringLiteral("-c"), QStringLiteral("echo locked; exec cat >/dev/null")});
        QVERIFY(holder.waitForReadyRead(10000));
        LocalPeer peer(id);
        QVERIFY(peer.isAnotherInstanceRunning());
        ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
        holder.waitForFinished(10000);
        holder.closeWriteChannel(); // ends the command that flock started
        QTRY_VERIFY_WITH_TIMEOUT(!peer.isAnotherInstanceRunning(), 10000);
    }

    void messagesArriveInOrderAndAreAcknowledged()
    {
        const QString id = nextId();
        LocalPeer running(id);
        QVERIFY(!running.isAnotherInstanceRunning());
        running.listen();
        QSignalSpy received(&running, &LocalPeer::messageReceived);

        // The list covers a space, an empty text, characters outside ASCII and a text of exactly
        // the allowed size, since an "x" takes one byte in UTF-8.
        const QStringList messages{QStringLiteral("halvoren://uploadrequest?file=/tmp/a b"), QString(),
                                   QStringLiteral("grüße"), QString(LocalPeer::maxMessageBytes, QLatin1Char('x'))};
        QList<bool> acknowledged;
        // The sending peer is made inside the worker so that its socket belongs to that thread.
        // The list of results needs no lock, as it is read after the thread has been joined.
        QVERIFY(runBeside([&] {
            LocalPeer second(id);
            for (const QString& message : messages)
                acknowledged.append(second.sendToRunningInstance(message));
        }));
        QCOMPARE(acknowledged, QList<bool>({true, true, true, true}));
        QCOMPARE(received.size(), messages.size());
        for (int i = 0; i < messages.size(); ++i)
            QCOMPARE(received.at(i).at(0).toString(), messages.at(i));
    }

    void tooLongMessageIsRefusedBySender()
    {
        const QString id = nextId();
        LocalPeer running(id);
        QVERIFY(!running.isAnotherInstanceRunning());
        running.listen();
        LocalPeer second(id);
        // One byte more than the longest text accepted in the test above, so the two together fix
        // the limit.
        QVERIFY(!second.sendToRunningInstance(QString(LocalPeer::maxMessageBytes + 1, QLatin1Char('x'))));
    }

    void badFramesAreNeitherDeliveredNorAcknowledged_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("closeAfter");
        QTest::newRow("length over 1 MiB") << frame(LocalPeer::maxMessageBytes + 1, "abc") << false;
        // Read as a signed 32-bit number this length is -1; it must be refused whichever way it is
        // read.
        QTest::newRow("negative length") << frame(0xffffffffu, "abc") << false;
        // The size is given explicitly because the zero bytes would otherwise end the literal. It
        // makes half a length field.
        QTest::newRow("closed before the length") << QByteArray("\0\0", 2) << true;
        QTest::newRow("closed before the text was complete") << frame(10, "abc") << true;
    }
    void badFramesAreNeitherDeliveredNorAcknowledged()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closeAfter);
        const QString id = nextId();
        LocalPeer running(id);
        QVERIFY(!running.isAnotherInstanceRunning());
        running.listen();
        QSignalSpy received(&running, &LocalPeer::messageReceived);
        QByteArray answer = "unset";
        QVERIFY(runBeside([&] { answer = sendRaw(running.socketPath(), bytes, closeAfter, 3000); }));
        QVERIFY(!answer.contains("ack"));
        // Gives a late delivery a chance to arrive before the count is taken.
        QTest::qWait(100);
        QCOMPARE(received.size(), 0);

        // The peer still serves the next sender.
        bool acknowledged = false;
        QVERIFY(runBeside([&] { acknowledged = LocalPeer(id).sendToRunningInstance("after"); }));
        QVERIFY(acknowledged);
        // Exactly one message in total: the later one came through and the broken frame was not
        // delivered belatedly.
        QCOMPARE(received.size(), 1);
    }

    void staleSocketOfCrashedInstanceIsRemoved()
    {
        const QString id = nextId();
        LocalPeer running(id);
        QVERIFY(!running.isAnotherInstanceRunning());
        // What a killed instance leaves: a socket file that nobody listens on.
        const QByteArray path = running.socketPath().toLocal8Bit();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
        // bind() creates the socket file and closing the descriptor does not remove it. A new
        // bind() to the same path would fail as long as the file is there, so listen has to clear
        // it away.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(running.socketPath()));

        running.listen();
        QSignalSpy received(&running, &LocalPeer::messageReceived);
        bool acknowledged = false;
        QVERIFY(runBeside([&] { acknowledged = LocalPeer(id).sendToRunningInstance("hello"); }));
        QVERIFY(acknowledged);
        QCOMPARE(received.size(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_LocalPeer)
#include "tst_LocalPeer.moc"
