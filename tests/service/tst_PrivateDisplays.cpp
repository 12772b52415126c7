#include "ServerProcess.h"
#include "TestProcess.h"
#include "XDisplaySession.h"
#include "XvfbDisplay.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QtTest>

#include <cstddef>
#include <cstring>
#include <memory>
#include <poll.h>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString screen = QStringLiteral("1024x768x24");

using Socket = XvfbDisplay::Socket;

// Display ":N" as its number.
int numberOf(const QString& display)
{
    return display.mid(1).toInt();
}

int connectTo(const QString& display, Socket kind)
{
    return XvfbDisplay::connectTo(numberOf(display), kind);
}

qint64 listenerOf(const QString& display, Socket kind)
{
    return XvfbDisplay::listenerOf(numberOf(display), kind);
}

qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold blanks.
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// Sends the connection setup of a little-endian X11 client without authorisation on a connection
// made earlier and reads the first byte of the answer: 1 is success; 0 when the connection was
// dropped.
char setUp(int fd)
{
    const char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup))
        return 0;
    pollfd answer{fd, POLLIN, 0};
    char first = 0;
    if (::poll(&answer, 1, 20000) != 1 || ::recv(fd, &first, 1, 0) != 1)
        return 0;
    return first;
}

// What a display helper's own server answers at, or why it does not.
QString ownership(const QString& display, qint64 server)
{
    const qint64 abstract = listenerOf(display, Socket::Abstract);
    const qint64 file = listenerOf(display, Socket::File);
    if (abstract == server && file == server)
        return QString();
    return QStringLiteral("%1: its server is %2, the abstract socket answers from %3 and the file socket from %4")
        .arg(display).arg(server).arg(abstract).arg(file);
}

// One hv-xdisplay and what it reported.
struct Holder {
    std::unique_ptr<ServerProcess> process;
    QString display;
    qint64 server = 0;
};

bool readReport(Holder& holder)
{
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (!(output.contains("\npid ") && output.endsWith('\n'))) {
        // A helper still starting (forked, not yet its own program) has only not spoken yet.
        if (timer.hasExpired(60000)
            || (!holder.process->waitForReadyRead(100) && holder.process->state() == QProcess::NotRunning))
            return false;
        output += holder.process->readAllStandardOutput();
    }
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("display "))
            holder.display = QString::fromLatin1(line.mid(8));
        else if (line.startsWith("pid "))
            holder.server = line.mid(4).toLongLong();
    }
    return true;
}

// A helper held between its fork and its program for a while, as a loaded machine may hold
// many started at once: its reader meets it in its starting state.
class HeldAtItsStart : public ServerProcess {
protected:
    void setupChildProcess() override
    {
        ServerProcess::setupChildProcess();
        // Many of the reader's waits for output go by meanwhile.
        ::usleep(1000 * 1000);
    }
};

} // namespace

// Private displays as the tests and scripts/run start them: many at once (as CTest runs tests at
// -j8) and beside servers of other network namespaces, each display is its own server's.
class tst_PrivateDisplays : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!XDisplaySession::available())
            QSKIP("Xvfb, trayer or xwininfo is not installed");
    }

    void manyAtOnceEachOnItsOwnServer_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Each helper held in its start before it runs.
        QTest::addColumn<bool>("held");
        QTest::newRow("display") << QStringList() << false;
        QTest::newRow("display with a tray") << QStringList{QStringLiteral("--tray")} << false;
        QTest::newRow("display, each slow to start") << QStringList() << true;
    }
    void manyAtOnceEachOnItsOwnServer()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, held);
        std::vector<Holder> holders(8);
        for (Holder& holder : holders) {
            holder.process = held ? std::make_unique<HeldAtItsStart>() : std::make_unique<ServerProcess>();
            holder.process->start(qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/tests/tools/hv-xdisplay"), arguments);
        }
        for (Holder& holder : holders)
            QVERIFY2(readReport(holder), qPrintable(QStringLiteral("hv-xdisplay reported no display (exit %1): %2")
                                                        .arg(holder.process->exitCode())
                                                        .arg(QString::fromLocal8Bit(holder.process->readAllStandardError()))));
        QSet<QString> displays;
        for (const Holder& holder : holders) {
            const QString wrong = ownership(holder.display, holder.server);
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
            QCOMPARE(parentOf(holder.server), holder.process->processId());
            QVERIFY2(!displays.contains(holder.display), qPrintable(holder.display + QStringLiteral(" was given twice")));
            displays << holder.display;
        }
        for (Holder& holder : holders) {
            holder.process->terminate();
            QVERIFY(holder.process->waitForFinished(20000));
            QCOMPARE(holder.process->exitCode(), 0);
        }
    }

    // A probe that comes and goes (xwininfo, as the helpers wait for the tray with it) must not
    // take down a client that connected meanwhile and is still starting (trayer): an X server
    // resets when its last running client leaves, and drops every connection it holds then.
    void aStartingClientOutlivesTheLastClientLeaving_data()
    {
        QTest::addColumn<bool>("session");
        QTest::newRow("display") << false;
        QTest::newRow("display session") << true;
    }
    void aStartingClientOutlivesTheLastClientLeaving()
    {
        QFETCH(bool, session);
        XvfbDisplay plain;
        XDisplaySession withSession;
        QVERIFY(session ? withSession.start(false) : plain.launch(screen, 20000));
        const QString display = session ? withSession.display() : plain.display();
        // A client that is still starting (trayer) holds a connection without its setup.
        const int starting = connectTo(display, Socket::Abstract);
        QVERIFY(starting >= 0);
        // The server accepts connections in their order: the probe's answer means the starting
        // client's connection is held when the probe leaves.
        const auto probe = TestProcess::run(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-root")});
        QCOMPARE(probe.exitCode, 0);
        const char answer = setUp(starting);
        ::close(starting);
        QVERIFY2(answer == 1, "the display dropped a client that was starting when another one left");
    }

    // A tray that cannot start is told with its own words at once, not as a tray that never came.
    void aTrayThatEndsIsToldAtOnce()
    {
        QTemporaryDir bin;
        QFile fake(bin.filePath(QStringLiteral("trayer")));
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write("#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n");
        fake.close();
        QVERIFY(fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toLocal8Bit() + ':' + path);
        XDisplaySession session;
        const bool started = session.start(true);
        qputenv("PATH", path);
        QVERIFY(!started);
        QVERIFY2(session.errorString().contains(QStringLiteral("trayer ended: cannot open display")), qPrintable(session.errorString()));
    }

    // A server in another network namespace shares only /tmp with this one: its socket file
    // shows there, its abstract socket does not. A helper refuses its number and keeps away
    // from its socket file.
    void refusesANumberServedFromAnotherNetwork_data()
    {
        QTest::addColumn<bool>("session");
        QTest::newRow("display") << false;
        QTest::newRow("display session") << true;
    }
    void refusesANumberServedFromAnotherNetwork()
    {
        QFETCH(bool, session);
        // The number a helper takes now is the one the other server holds. It goes from a display
        // of this network to the other server without ever looking free: a display started
        // meanwhile (by a test running beside this one) would take it and its socket file.
        XvfbDisplay first;
        XDisplaySession firstSession;
        QVERIFY(session ? firstSession.start(false) : first.launch(screen, 20000));
        const QString taken = session ? firstSession.display() : first.display();
        ServerProcess other;
        other.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("Xvfb"), taken, QStringLiteral("-displayfd"),
                                                QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray number;
        if (!TestProcess::waitForOutput(other, number, "\n", 20000)) {
            const QByteArray error = other.readAllStandardError();
            if (error.contains("unshare failed"))
                QSKIP("no network namespace of its own (needs root)");
            QFAIL(error.constData());
        }
        // The other server took the socket file; the first one ends without removing it.
        QCOMPARE(listenerOf(taken, Socket::File), other.processId());
        session ? firstSession.stop() : first.stop();
        QCOMPARE(listenerOf(taken, Socket::Abstract), 0);
        QCOMPARE(listenerOf(taken, Socket::File), other.processId());

        XvfbDisplay plain;
        XDisplaySession withSession;
        QVERIFY(session ? withSession.start(false) : plain.launch(screen, 20000));
        const QString display = session ? withSession.display() : plain.display();
        const qint64 server = session ? withSession.serverPid() : plain.serverPid();
        QVERIFY2(display != taken, qPrintable(display + QStringLiteral(" is served from another network already")));
        const QString wrong = ownership(display, server);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(listenerOf(taken, Socket::File), other.processId());
        other.terminate();
        QVERIFY(other.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(tst_PrivateDisplays)
#include "tst_PrivateDisplays.moc"
