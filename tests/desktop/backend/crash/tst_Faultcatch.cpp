/*
 * Runs a helper program that crashes in a chosen way, then checks what the crash left in a report
 * folder, both through Faultcatch and by reading the files. A test takes a folder from
 * freshFolder, hands it to runChild, and looks at the files after the child has ended, when
 * nothing writes to them any more. The Faultcatch objects here live in the test process and serve
 * as readers of the same folder. Numbered folders under one temporary root keep the reports of one
 * case out of the counts of another. HV_BINARY_DIR has to be set, since the child program is
 * located through it.
 */
#include "DeliberateCrash.h"
#include "crash/Faultcatch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
QString child()
{
    return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/tests/tools/hv-crash-child");
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// A file that cannot be opened gives empty bytes, so a missing report shows up as a failed content
// check in the caller.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first executable mapping of the named program in a report's module map.
bool programMapping(const QByteArray& report, const QByteArray& program, quint64& begin, quint64& end)
{
    const int map = report.indexOf("module map:");
    for (const QByteArray& line : report.mid(map).split('\n')) {
        // The fields are used as in a Linux process map: range, permissions, offset, device,
        // inode, path. simplified() folds the padding between columns, without which the path
        // would not be field 5. An anonymous mapping has no path, so its line has fewer than six
        // fields and is passed over.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || !fields[1].contains('x') || !fields[5].endsWith(program))
            continue;
        // The bounds are hexadecimal without a prefix: "1000-3000" gives begin 4096 and end 12288.
        // The end lies just past the mapping, which is why the caller tests ip < end.
        const QList<QByteArray> range = fields[0].split('-');
        begin = range.value(0).toULongLong(nullptr, 16);
        end = range.value(1).toULongLong(nullptr, 16);
        return true;
    }
    return false;
}
} // namespace

// The crash handler against programs that crash for real: one report per crash with its
// metadata, written from the crashing process, and the calls that list, read and delete reports.
class tst_Faultcatch : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_root;
    int m_case = 0;

    QString freshFolder()
    {
        const QString folder = m_root.filePath(QStringLiteral("reports-%1").arg(++m_case));
        QDir().mkpath(folder);
        return folder;
    }

    // The caller owns the process and reads its output and exit status afterwards. Both output
    // channels are merged, so the "ready" text is found whichever one it was written to. The
    // result is false if the child has not finished within 30 seconds.
    static bool runChild(const QString& folder, const QString& how, const QStringList& metaData, QProcess& process)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(child(), QStringList{folder, how} + metaData);
        return process.waitForFinished(30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY2(QFileInfo(child()).isExecutable(), qPrintable(child()));
    }

    void fatalSignalLeavesOneReport_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("signalName");
        // True marks the rows whose report must give 0x0 as the fault address; for the other rows
        // the address is not checked.
        QTest::addColumn<bool>("nullAddress");
        QTest::newRow("segmentation fault") << "segv" << SIGSEGV << "SIGSEGV" << true;
        QTest::newRow("bus error") << "bus" << SIGBUS << "SIGBUS" << false;
        QTest::newRow("division by zero") << "fpe" << SIGFPE << "SIGFPE" << false;
        QTest::newRow("illegal instruction") << "ill" << SIGILL << "SIGILL" << false;
        QTest::newRow("abort") << "abrt" << SIGABRT << "SIGABRT" << false;
        QTest::newRow("simulated crash") << "simulate" << SIGSEGV << "SIGSEGV" << true;
        QTest::newRow("fault on another thread") << "thread" << SIGSEGV << "SIGSEGV" << true;
    }
    void fatalSignalLeavesOneReport()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        QFETCH(QString, how);
        QFETCH(int, signal);
        QFETCH(QString, signalName);
        QFETCH(bool, nullAddress);
        const QString folder = freshFolder();
        QProcess process;
        // The second item is passed as "late.username" but read back below as "username", so the
        // prefix is not part of the stored key.
        QVERIFY(runChild(folder, how, {"version=4.1.0.7", "late.username=ann@example.com"}, process));
        const QByteArray output = process.readAll();
        QVERIFY2(output.contains("ready"), output.constData());
        // The signal's default action ended the process.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);

        Faultcatch reader(QString(), folder, folder);
        const std::vector<QString> reports = reader.getCrashReports();
        QCOMPARE(int(reports.size()), 1);
        QCOMPARE(reader.crashReportCount(), 1);
        const QString uuid = reader.getUUId(reports.front());
        // filesIn sorts by name, which puts .crash before .meta. Comparing the whole list also
        // fails the test if a further file, such as a .pending one, stays behind.
        QCOMPARE(filesIn(folder), QStringList({uuid + ".crash", uuid + ".meta"}));
        QCOMPARE(reader.getMetaData(reports.front(), "version"), QStringLiteral("4.1.0.7"));
        QCOMPARE(reader.getMetaData(reports.front(), "username"), QStringLiteral("ann@example.com"));
        QCOMPARE(reader.getMetaData(reports.front(), "absent"), QString());

        const QByteArray report = readAll(reports.front());
        // The number comes from the platform's own constant, as signal numbers differ between
        // systems. On Linux the first row looks for "signal: 11 SIGSEGV".
        QVERIFY2(report.contains("signal: " + QByteArray::number(signal) + ' ' + signalName.toLatin1()),
                 report.left(300).constData());
        if (nullAddress)
            QVERIFY(report.contains("fault address: 0x0\n"));
        // The stack reaches into the crashing program's own code, and the module map names it.
        quint64 begin = 0;
        quint64 end = 0;
        QVERIFY(programMapping(report, "hv-crash-child", begin, end));
        // The multiline option lets ^ match at the start of a line inside the report. A line
        // beginning "#0 ip 0x4010 sp" gives "4010" as the second capture.
        const QRegularExpression frame(QStringLiteral("^#(\\d+) ip 0x([0-9a-f]+) sp"), QRegularExpression::MultilineOption);
        int frames = 0;
        bool inProgram = false;
        for (auto it = frame.globalMatch(QString::fromLatin1(report)); it.hasNext();) {
            const quint64 ip = it.next().captured(2).toULongLong(nullptr, 16);
            ++frames;
            // One frame inside the program is enough, because the innermost frames can lie in a
            // library, as they do after abort().
            inProgram = inProgram || (ip >= begin && ip < end);
        }
        // A single frame would mean that the walk stopped where the crash happened and never
        // reached a caller.
        QVERIFY2(frames >= 2, report.left(1500).constData());
        QVERIFY2(inProgram, report.left(1500).constData());
    }

    void normalEndLeavesNothing()
    {
        const QString folder = freshFolder();
        QProcess process;
        QVERIFY(runChild(folder, "exit", {"version=4.1.0.7"}, process));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // The empty list covers pending files and metadata too, not just finished reports.
        QCOMPARE(filesIn(folder), QStringList());
    }

    // A report file left by a process that no longer runs (killed without a crash) goes at the
    // next start; the one a running process holds stays.
    void stalePendingFilesAreRemoved()
    {
        const QString folder = freshFolder();
        // The unnamed QFile closes at the end of the statement, which leaves an empty file that
        // nobody has locked.
        QVERIFY(QFile(folder + "/dead.pending").open(QIODevice::WriteOnly));
        QVERIFY(QFile(folder + "/dead.meta").open(QIODevice::WriteOnly));
        // The lock belongs to this open descriptor, so it has to stay open until the child has
        // made its check. Closing it earlier would turn "alive" into a second stale file.
        const int held = ::open(QFile::encodeName(folder + "/alive.pending").constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        QVERIFY(QFile(folder + "/alive.meta").open(QIODevice::WriteOnly));
        // Another process checks: locks of this one count as held there.
        QProcess process;
        // The child's start does the clean-up under test. As a normal exit leaves nothing of the
        // child's own, what remains is the locked file and its metadata.
        QVERIFY(runChild(folder, "exit", {}, process));
        QCOMPARE(filesIn(folder), QStringList({"alive.meta", "alive.pending"}));
        ::close(held);
    }

    void reportsAreListedOldestFirstAndDeleted()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        const QString folder = freshFolder();
        for (const char* how : {"segv", "abrt"}) {
            QProcess process;
            // The kind of crash is stored as the version, so that the two reports can be told
            // apart when their order is checked.
            QVERIFY(runChild(folder, how, {QStringLiteral("version=%1").arg(how)}, process));
            QTest::qWait(1100); // file times are whole seconds on some file systems
        }
        Faultcatch reader(QString(), folder, folder);
        std::vector<QString> reports = reader.getCrashReports();
        QCOMPARE(int(reports.size()), 2);
        QCOMPARE(reader.getMetaData(reports[0], "version"), QStringLiteral("segv"));
        QCOMPARE(reader.getMetaData(reports[1], "version"), QStringLiteral("abrt"));

        // A path outside the report folder is never deleted.
        const QString outside = m_root.filePath("outside.crash");
        QVERIFY(QFile(outside).open(QIODevice::WriteOnly));
        reader.deleteCrashReport(outside);
        QVERIFY(QFile::exists(outside));

        reader.deleteCrashReport(reports[0]);
        QCOMPARE(reader.crashReportCount(), 1);
        // Deleting a report has to take its .meta file along; only the pair of the newer report
        // may be left.
        QCOMPARE(filesIn(folder), QStringList({reader.getUUId(reports[1]) + ".crash", reader.getUUId(reports[1]) + ".meta"}));
    }
};

QTEST_GUILESS_MAIN(tst_Faultcatch)
#include "tst_Faultcatch.moc"
