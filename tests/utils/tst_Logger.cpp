/*
 * Exercises the Logger end to end: switching on and off, line formats, the banner, rolling at the
 * size limit, mirroring to the standard error and logging from several threads. Most tests build a
 * Fixture with a Logger over a temporary folder, log through Qt's message functions and read the
 * files back. For the mirror test this executable starts itself again with an environment variable
 * set, which makes main run a small logging program instead of the tests. Since the message
 * handler and Logger::instance() are shared by the process, one Logger lives at a time.
 */
#include "BuildInfo.h"
#include "utils/ExternalEnvironment.h"
#include "utils/Logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

// The Logger installs the process's message handler, so the tests read what it wrote from the
// files, and a child process of this same executable shows what reaches the standard error.

namespace {

const char* const childDataVariable = "HV_TEST_LOGGER_CHILD_DATA";
const char* const childConfigVariable = "HV_TEST_LOGGER_CHILD_CONFIG";
// Seven capture groups, from the year to the milliseconds. Patterns that append a group of their
// own find it as number 8, as messages() does, so a change here shifts that index.
const QString timestamp = QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2}):(\\d{3})Z");
// 50 * 1024 * 1024 bytes, the size at which the main log is expected to start over.
const qint64 rollSize = 52428800;

// A file that cannot be opened gives an empty list. The text after the final newline is an empty
// piece and is dropped; empty lines before it stay.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The message texts of the main log's lines, checking the timestamp of each on the way.
QStringList messages(const QString& path, bool* allStamped = nullptr)
{
    const QRegularExpression line("^" + timestamp + " (.*)$");
    QStringList out;
    bool stamped = true;
    for (const QString& text : readLines(path)) {
        const QRegularExpressionMatch match = line.match(text);
        stamped = stamped && match.hasMatch();
        // Group 8 is the text behind the timestamp. A line without a valid timestamp is returned
        // whole, so it still shows up in comparisons, and clears the flag for the entire file.
        out << (match.hasMatch() ? match.captured(8) : text);
    }
    if (allStamped)
        *allStamped = stamped;
    return out;
}

// Constructor arguments as a program would get them.
struct Arguments {
    // Owns the bytes that pointers refer to, so it must stay unchanged after the constructor and
    // live as long as argv() is in use.
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;

    explicit Arguments(const QStringList& args)
    {
        for (const QString& arg : args)
            storage.push_back(arg.toLocal8Bit());
        // A second loop, run once storage is complete, because the addresses must be taken from
        // the arrays in their final place.
        for (QByteArray& arg : storage)
            pointers.push_back(arg.data());
        // A C argument vector ends with a null pointer that argc does not count; argc() therefore
        // takes its number from storage.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(storage.size()); }
    char** argv() { return pointers.data(); }
};

// The member order matters: members are built from top to bottom and destroyed in reverse, so the
// folder and the arguments exist before the Logger and outlast it.
struct Fixture {
    QTemporaryDir dir;
    Arguments args{{"tst_Logger"}};
    std::unique_ptr<Logger> logger{new Logger(dir.path(), args.argc(), args.argv())};

    QString mainLog() const { return dir.path() + "/logs/" + QCoreApplication::applicationName() + ".log"; }
    QString performanceLog() const { return dir.path() + "/logs/Performance.log"; }
};

// The program the child process runs. It writes two known lines with the Logger on, and the parent
// then looks for them in the standard error and in the log file.
int childMain(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The settings are loaded before the Logger is built, so that a useStdOut entry is in place by
    // the time it is needed.
    if (qEnvironmentVariableIsSet(childConfigVariable))
        ExternalEnvironment::init(qEnvironmentVariable(childConfigVariable), qEnvironmentVariable(childDataVariable));
    Logger logger(qEnvironmentVariable(childDataVariable), argc, argv);
    logger.set(true);
    qDebug("first mirrored line");
    qWarning("second mirrored line");
    return 0;
}

} // namespace

class tst_Logger : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A zone far from UTC shows whether the main log's time really is UTC, as its "Z" says.
        qputenv("TZ", "XYZ-5:45");
        // Makes the C library read TZ again. In this notation the minus sign means east of UTC, so
        // local time runs 5 h 45 min ahead, or 20700 seconds. A stamp in local time would miss the
        // 3600 seconds linePatterns allows.
        tzset();
    }

    void offWritesNothing()
    {
        Fixture f;
        QCOMPARE(Logger::instance(), f.logger.get());
        QVERIFY(!f.logger->isOn());
        QCOMPARE(f.logger->logsLocation(), f.dir.path() + "/logs");
        QVERIFY(f.logger->currentLogName().isEmpty());
        QVERIFY(f.logger->prevLogName().isEmpty());
        QVERIFY(f.logger->performanceLogName().isEmpty());
        QVERIFY(f.logger->prevPerformanceLogName().isEmpty());
        qDebug("while off");
        Logger::logPerformance("1,2,3");
        // Neither the constructor nor logging while off may create the folder, although
        // logsLocation() already names it.
        QVERIFY(!QFileInfo::exists(f.dir.path() + "/logs"));

        f.logger->set(true);
        const QString app = QCoreApplication::applicationName();
        QCOMPARE(f.logger->currentLogName(), app + ".log");
        QCOMPARE(f.logger->prevLogName(), app + ".log.1");
        QCOMPARE(f.logger->performanceLogName(), QString("Performance.log"));
        QCOMPARE(f.logger->prevPerformanceLogName(), QString("Performance.log.1"));
        f.logger->set(false);
        qDebug("after switching off");
        QVERIFY(!messages(f.mainLog()).contains("while off"));
        QVERIFY(!messages(f.mainLog()).contains("after switching off"));
        QCOMPARE(QFileInfo(f.performanceLog()).size(), qint64(0));

        // Destroying the Logger must also clear the global pointer, or later callers would reach a
        // dead object.
        f.logger.reset();
        QCOMPARE(Logger::instance(), nullptr);
    }

    void linePatterns()
    {
        Fixture f;
        f.logger->set(true);
        qDebug("hello pattern");
        qCritical("under a category too");
        Logger::logPerformance("7,1048576,3.5");
        // Switched off before the files are read, so that the reading below sees a finished log.
        f.logger->set(false);

        const QStringList lines = readLines(f.mainLog());
        const QRegularExpression mainLine("^" + timestamp + " hello pattern$");
        QRegularExpressionMatch match;
        // The banner shares this file, so the line is searched for by its text and then matched as
        // a whole against the strict pattern.
        for (const QString& line : lines) {
            if (line.contains("hello pattern"))
                match = mainLine.match(line);
        }
        QVERIFY2(match.hasMatch(), qPrintable(lines.join('\n')));
        const QDateTime stamp(QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()),
                              QTime(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(),
                                    match.captured(7).toInt()),
                              Qt::UTC);
        QVERIFY2(qAbs(stamp.secsTo(QDateTime::currentDateTimeUtc())) < 3600, qPrintable(match.captured(0)));
        QVERIFY(messages(f.mainLog()).contains("under a category too"));

        const QStringList performance = readLines(f.performanceLog());
        QCOMPARE(performance.size(), 1);
        // A performance line has a format of its own: a space, the milliseconds since 1970 as 13
        // digits, a comma and the text as passed in.
        const QRegularExpressionMatch perf = QRegularExpression("^ (\\d{13}),7,1048576,3\\.5$").match(performance.first());
        QVERIFY2(perf.hasMatch(), qPrintable(performance.first()));
        QVERIFY(qAbs(perf.captured(1).toLongLong() - QDateTime::currentMSecsSinceEpoch()) < 3600 * 1000);
    }

    void bannerOncePerStart()
    {
        Fixture f;
        f.logger->set(true);
        // Switching on while already on must change nothing. Three calls with true but just two
        // real switches give the two "started" lines counted below.
        f.logger->set(true);
        qDebug("between");
        f.logger->set(false);
        f.logger->set(true);
        f.logger->set(false);

        bool stamped = false;
        const QStringList texts = messages(f.mainLog(), &stamped);
        QVERIFY(stamped);
        const QString started = "============================== Logger started ==============================";
        const QString ended = "============================== Logger ended ==============================";
        const QStringList banner{" ", started, QString("Branch: %1").arg(BuildInfo::ReleaseBranch),
                                 QString("Build: %1").arg(BuildInfo::Version)};
        // The first four lines come in a fixed order, beginning with one that holds a single
        // space. The platform line is checked by its prefix alone, since its text depends on the
        // machine.
        QCOMPARE(texts.mid(0, 4), banner);
        QVERIFY(texts.at(4).startsWith("Platform: "));
        QCOMPARE(texts.at(5), QString("between"));
        // Index 6 directly follows "between" at index 5, so the repeated switch-on left no line in
        // the file.
        QCOMPARE(texts.at(6), ended);
        QCOMPARE(texts.count(started), 2);
        QCOMPARE(texts.count(ended), 2);
        QCOMPARE(texts.last(), ended);
    }

    void rollsAtTheLimitWithOneBackup()
    {
        Fixture f;
        f.logger->set(true);
        const QString backup = f.mainLog() + ".1";
        const QString filler(1024 * 1024, QLatin1Char('x'));
        // Writes lines of 1 MiB until the main file starts over; false when it never does.
        auto writeUntilRolled = [&](const QString& round) {
            qint64 size = QFileInfo(f.mainLog()).size();
            // Each line is a little over 1 MiB, so about 50 of them reach the limit. Sixty leave
            // some room and still end the loop if no roll happens.
            for (int i = 0; i < 60; ++i) {
                qDebug().noquote() << round + QString::number(i) + filler;
                const qint64 now = QFileInfo(f.mainLog()).size();
                // The file can shrink only by starting over, so a smaller size than after the line
                // before means a roll.
                if (now < size)
                    return true;
                size = now;
            }
            return false;
        };
        auto backupContent = [&] {
            QFile file(backup);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };

        QVERIFY(writeUntilRolled("first"));
        QByteArray content = backupContent();
        // The roll must come at the limit or shortly after it: the 2 MiB above it leave room for
        // the line that crosses it and the banner.
        QVERIFY2(content.size() >= rollSize && content.size() < rollSize + 2 * 1024 * 1024,
                 qPrintable(QString::number(content.size())));
        QVERIFY(content.contains("first0x"));
        QVERIFY(QFileInfo(f.mainLog()).size() < rollSize);

        // The second roll replaces the backup: one backup only.
        QVERIFY(writeUntilRolled("second"));
        content = backupContent();
        QVERIFY(content.size() >= rollSize && content.size() < rollSize + 2 * 1024 * 1024);
        QVERIFY(content.contains("second0x"));
        // This also requires that the line crossing the limit stays in the old file. Were it
        // written to the new one, the last "first" line would end up in the second backup.
        QVERIFY(!content.contains("first"));
        QVERIFY(!QFileInfo::exists(f.mainLog() + ".2"));
        f.logger->set(false);
    }

    void mirrorToStandardError_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("mirrored");

        // A null config means that no settings file is written, so in these rows the arguments
        // alone decide.
        QTest::newRow("--stdout as the second of three") << QStringList{"first", "--stdout", "third"} << QByteArray()
                                                       << true;
        QTest::newRow("no --stdout") << QStringList{"first", "third"} << QByteArray() << false;
        QTest::newRow("only the exact argument counts") << QStringList{"--stdout=1", "-stdout"} << QByteArray()
                                                        << false;
        QTest::newRow("useStdOut in the settings") << QStringList{} << QByteArray(R"({"useStdOut": true})") << true;
    }
    void mirrorToStandardError()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, config);
        QFETCH(bool, mirrored);

        QTemporaryDir dir;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(childDataVariable, dir.path());
        // Tests for null, not for empty, so a row could also pass an empty settings file.
        if (!config.isNull()) {
            QFile file(dir.filePath("builtIn.cfg"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(config);
            environment.insert(childConfigVariable, file.fileName());
        }
        QProcess child;
        child.setProcessEnvironment(environment);
        // Runs this same executable. The variable set above sends it into childMain, and the
        // arguments are those the Logger is to examine.
        child.start(QCoreApplication::applicationFilePath(), arguments);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QByteArray standardError = child.readAllStandardError();
        // Compared with the expected flag, so the row fails both when the lines are missing and
        // when they appear unasked. The two lines must follow each other directly, without a
        // timestamp between them.
        QCOMPARE(standardError.contains("first mirrored line\nsecond mirrored line\n"), mirrored);
        QCOMPARE(standardError.contains("Logger started ==============================\n"), mirrored);
        // The file gets the lines either way.
        const QStringList texts = messages(dir.path() + "/logs/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ".log");
        QVERIFY(texts.contains("first mirrored line"));
        QVERIFY(texts.contains("second mirrored line"));
    }

    // Toggles the Logger while four threads write, then checks that every line in the file is
    // whole. A torn or interleaved line would match none of the known forms.
    void switchingWhileThreadsLog()
    {
        Fixture f;
        f.logger->set(true);
        // Shared with the threads by reference; declared before them, so it is destroyed after
        // them.
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back(QThread::create([&stop, t] {
                // Bounded as well as stoppable, so a thread ends by itself after 20000 lines even
                // if the flag is never set.
                for (int i = 0; i < 20000 && !stop; ++i)
                    qDebug("thread %d line %d", t, i);
            }));
            threads.back()->start();
        }
        for (int i = 0; i < 40; ++i) {
            f.logger->set(false);
            Logger::logPerformance("1,2");
            f.logger->set(true);
            QThread::yieldCurrentThread();
        }
        stop = true;
        // The threads must be done before the log is closed and read.
        for (auto& thread : threads)
            QVERIFY(thread->wait(60000));
        f.logger->set(false);

        bool stamped = false;
        const QStringList texts = messages(f.mainLog(), &stamped);
        QVERIFY(stamped);
        // The lone space is the blank first line of the banner. The other forms are a complete
        // thread message, the started and ended marks and the three banner details.
        const QRegularExpression line("^(thread \\d line \\d+| |=+ Logger (started|ended) =+|Branch: .*|Build: .*|Platform: .*)$");
        for (const QString& text : texts)
            QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }
};

int main(int argc, char* argv[])
{
    // Decided before Qt Test sees the arguments, because qExec would take something like --stdout
    // as an option of its own.
    if (qEnvironmentVariableIsSet(childDataVariable))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    tst_Logger test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Logger.moc"
