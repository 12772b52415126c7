#include "DemoServices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
// The stand-in that this test's services run: the one whose info file is in the run folder.
qint64 standInOf(const QString& runFolder)
{
    const QByteArray info = (runFolder + QStringLiteral("/services/service.info")).toLocal8Bit();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (!arguments.isEmpty() && arguments.first().endsWith("/hvservice-run") && arguments.contains(info))
            return entry.toLongLong();
    }
    return 0;
}
} // namespace

// The demo's services as the browser tests start them: when the stand-in of the hosted service
// ends under a test, the test is told so with the end of the stand-in's log, where its crash is.
class tst_DemoServices : public QObject {
    Q_OBJECT
private slots:
    void aStandInThatEndedIsToldWithTheEndOfItsLog()
    {
        QTemporaryDir run;
        QVERIFY(run.isValid());
        DemoServices services;
        QVERIFY2(services.start(run.path()), qPrintable(services.errorString()));
        QVERIFY(!services.storageCounts().isEmpty()); // a line of its own in the log
        QCOMPARE(services.standInEnd(), QString());

        const qint64 standIn = standInOf(run.path());
        QVERIFY(standIn > 0);
        QCOMPARE(::kill(static_cast<pid_t>(standIn), SIGKILL), 0);
        QString said;
        QTRY_VERIFY_WITH_TIMEOUT(!(said = services.standInEnd()).isEmpty(), 10000);
        QVERIFY2(said.contains(QStringLiteral("the stand-in of the hosted service has ended")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("\"GET\" \"/stand-in/s3/counts\"")), qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(tst_DemoServices)
#include "tst_DemoServices.moc"
