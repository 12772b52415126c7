/*
 * Checks the start-up of the program's environment: moving files from an earlier version's folder
 * into a new data folder, reading four switches from a built-in file and the data folder's
 * Config.cfg, and ending the process when the data folder cannot be made. The migration and switch
 * tests each build a Fixture, which points XDG_DATA_HOME at a temporary folder before init runs.
 * The fatal case needs a process of its own, so the test starts its own executable again, and main
 * tells the two roles apart by an environment variable.
 */
#include "utils/ExternalEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// ExternalEnvironment::init may run again: each run starts over from all switches off, so one
// executable covers every scenario, each with its own XDG_DATA_HOME under a private folder.

namespace {

// Set only in the child's environment; its value is the folder that the child passes to init.
const char* const fatalFolderVariable = "HV_TEST_EXTENV_UNCREATABLE_FOLDER";

// A Qt message handler is a plain function pointer and cannot capture, so the messages are
// gathered here. The test clears the list before each recording.
QStringList s_messages;

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    s_messages << text;
}

// Creates missing parent folders first, and returns false when the file cannot be opened or is
// written only in part.
bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QStringList entries(const QString& folder)
{
    // Without the Hidden flag, .hidden.ini would be missing from the list.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // The case-sensitive order puts a leading dot first, then capitals, then small letters; the
    // expected lists in the tests are written in that order.
    names.sort(Qt::CaseSensitive);
    return names;
}

QByteArray readFile(const QString& path)
{
    // A file that cannot be opened reads as empty, so comparing with non-empty content also proves
    // that the file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A private generic data folder holding the earlier versions' folders, and the new data folder.
struct Fixture {
    // Owns the whole tree: it is deleted with the Fixture, while XDG_DATA_HOME keeps its value
    // until the next Fixture sets another.
    QTemporaryDir root;
    QString genericData;
    QString dataFolder;

    Fixture()
    {
        genericData = root.filePath("xdg-data");
        QDir().mkpath(genericData);
        qputenv("XDG_DATA_HOME", QFile::encodeName(genericData));
        // Only the path is set. The folder is not created here, because whether it already exists
        // decides if anything is migrated.
        dataFolder = genericData + "/Halvoren";
    }

    QString earlier(const QString& name) const { return genericData + "/Morvanta/" + name; }

    // Every kind of entry the migration looks at; the file contents name the folder.
    void layEarlierFolder(const QString& name) const
    {
        // Leaves seven top-level entries: four that the migration takes (history, settings.ini,
        // .hidden.ini, Config.cfg) and three that it must leave. The count is checked in
        // migration(), so a new entry here means changing it there too.
        const QString folder = earlier(name);
        const QByteArray origin = name.toUtf8();
        writeFile(folder + "/history/alice/history.db", origin);
        writeFile(folder + "/settings.ini", origin);
        writeFile(folder + "/.hidden.ini", origin);
        writeFile(folder + "/Config.cfg", R"({"origin": ")" + origin + R"("})");
        writeFile(folder + "/notes.txt", origin);
        writeFile(folder + "/UPPER.CFG", origin);
        writeFile(folder + "/cache.cfg.bak", origin);
    }
};

} // namespace

class tst_ExternalEnvironment : public QObject {
    Q_OBJECT
private slots:
    void migration_data()
    {
        QTest::addColumn<bool>("halvorenFolder");
        QTest::addColumn<bool>("orvaneFolder");
        QTest::addColumn<bool>("dataFolderExists");
        // Names the earlier folder whose files must arrive; empty means that nothing may be moved.
        QTest::addColumn<QString>("migrated");

        QTest::newRow("earlier Halvoren folder") << true << false << false << "Halvoren";
        QTest::newRow("earlier product's folder") << false << true << false << "Orvane 4";
        QTest::newRow("both: only the Halvoren one") << true << true << false << "Halvoren";
        QTest::newRow("existing data folder: none") << true << true << true << "";
        QTest::newRow("no earlier folder") << false << false << false << "";
    }
    void migration()
    {
        QFETCH(bool, halvorenFolder);
        QFETCH(bool, orvaneFolder);
        QFETCH(bool, dataFolderExists);
        QFETCH(QString, migrated);

        Fixture f;
        QVERIFY(f.root.isValid());
        // Makes sure that Qt resolves the redirected folder before init moves anything, so that
        // the test cannot work on the real data folder of the user running it.
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), f.genericData);
        if (halvorenFolder)
            f.layEarlierFolder("Halvoren");
        if (orvaneFolder)
            f.layEarlierFolder("Orvane 4");
        if (dataFolderExists)
            QVERIFY(QDir().mkpath(f.dataFolder));

        ExternalEnvironment::init(QString(), f.dataFolder);
        QVERIFY(QFileInfo(f.dataFolder).isDir());

        const QDir data(f.dataFolder);
        if (migrated.isEmpty()) {
            QCOMPARE(entries(f.dataFolder), QStringList());
        } else {
            const QByteArray origin = migrated.toUtf8();
            // The content is the name of the folder it came from, so with both folders laid this
            // also shows which of them was used.
            QCOMPARE(readFile(data.filePath("history/alice/history.db")), origin);
            QCOMPARE(readFile(data.filePath("settings.ini")), origin);
            QCOMPARE(readFile(data.filePath(".hidden.ini")), origin);
            QCOMPARE(readFile(data.filePath("Config.cfg")), R"({"origin": ")" + origin + R"("})");
            QCOMPARE(entries(f.dataFolder),
                     (QStringList{".hidden.ini", "Config.cfg", "history", "settings.ini"}));

            // What does not match stays behind, and so does the earlier folder itself.
            const QDir earlier(f.earlier(migrated));
            // The files are moved, not copied: the four taken entries must be gone. UPPER.CFG
            // shows that the match on the ending is case-sensitive, and cache.cfg.bak that .cfg
            // must come last.
            QCOMPARE(entries(earlier.path()),
                     (QStringList{"UPPER.CFG", "cache.cfg.bak", "notes.txt"}));
        }
        // A folder that was not migrated is left whole.
        for (const QString& name : {QString("Halvoren"), QString("Orvane 4")}) {
            // In the row with both folders this checks Orvane 4; in the row with an existing data
            // folder it checks both.
            const bool laid = name == "Halvoren" ? halvorenFolder : orvaneFolder;
            if (laid && name != migrated)
                QCOMPARE(entries(f.earlier(name)).size(), 7);
        }
    }

    void switches_data()
    {
        QTest::addColumn<QByteArray>("builtIn");
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("useStdOut");
        QTest::addColumn<bool>("logging");
        QTest::addColumn<bool>("context");
        QTest::addColumn<bool>("jsDebug");

        // A null array means that the file is not written at all, which differs from a file with
        // empty content.
        const QByteArray none;
        QTest::newRow("nothing: all off") << none << none << false << false << false << false;
        QTest::newRow("useStdOut of Config.cfg beats the built-in file")
            << QByteArray(R"({"useStdOut": false})") << QByteArray(R"({"useStdOut": true})")
            << true << false << false << false;
        QTest::newRow("built-in file alone, every boolean form")
            << QByteArray(R"({"DefaultLogging": true, "Context": "yes", "JSDebug": 1, "useStdOut": "on"})") << none
            << true << true << true << true;
        QTest::newRow("an absent key leaves the built-in value")
            << QByteArray(R"({"JSDebug": true, "DefaultLogging": true})") << QByteArray(R"({"Context": true})")
            << false << true << true << true;
        // Only the exact spelling counts: "True" is not ignored but read as false, so it turns off
        // the logging that the built-in file had turned on.
        QTest::newRow("other strings are false")
            << QByteArray(R"({"DefaultLogging": true})") << QByteArray(R"({"DefaultLogging": "True"})")
            << false << false << false << false;
        // The text ends after a comma with no closing brace. The false before the error must not
        // take effect either, so useStdOut stays true.
        QTest::newRow("a broken Config.cfg keeps the built-in values")
            << QByteArray(R"({"useStdOut": true})") << QByteArray(R"({"useStdOut": false,)")
            << true << false << false << false;
    }
    void switches()
    {
        QFETCH(QByteArray, builtIn);
        QFETCH(QByteArray, config);
        QFETCH(bool, useStdOut);
        QFETCH(bool, logging);
        QFETCH(bool, context);
        QFETCH(bool, jsDebug);

        Fixture f;
        QVERIFY(QDir().mkpath(f.dataFolder));
        const QString builtInPath = f.root.filePath("builtIn.cfg");
        // For a null value the path is still passed to init below, which then has to cope with a
        // file that does not exist.
        if (!builtIn.isNull())
            QVERIFY(writeFile(builtInPath, builtIn));
        if (!config.isNull())
            QVERIFY(writeFile(f.dataFolder + "/Config.cfg", config));

        // Switches left on by an earlier run must not leak into this one.
        QVERIFY(writeFile(f.root.filePath("allOn.cfg"),
                          R"({"useStdOut": true, "DefaultLogging": true, "Context": true, "JSDebug": true})"));
        // This run uses another data folder, so the Config.cfg under test plays no part in it and
        // all four switches come from allOn.cfg.
        ExternalEnvironment::init(f.root.filePath("allOn.cfg"), f.root.filePath("unused"));

        s_messages.clear();
        // Installed after the first init, so only the messages of the run under test are recorded,
        // and removed before the checks, so that their output goes to the usual handler again.
        const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
        ExternalEnvironment::init(builtInPath, f.dataFolder);
        qInstallMessageHandler(previous);

        const ExternalEnvironment& env = ExternalEnvironment::get();
        QCOMPARE(env.useStdOut(), useStdOut);
        QCOMPARE(env.isLoggerEnabled(), logging);
        QCOMPARE(env.isContextEnabled(), context);
        QCOMPARE(env.isJsDebugEnabled(), jsDebug);

        QVERIFY(s_messages.contains("ExternalEnvironment::loadConfiguration"));
        const QString configPath = f.dataFolder + "/Config.cfg";
        // Qt's own parser decides whether the text is broken, so new rows need no extra column for
        // the warning.
        const bool broken = !config.isNull() && QJsonDocument::fromJson(config).isNull();
        bool warned = false;
        // Looks for the path, a line number and an error text. The path is escaped because its
        // dots would otherwise match any character.
        for (const QString& message : s_messages)
            warned = warned || QRegularExpression("^" + QRegularExpression::escape(configPath) + ":\\d+: json error, .+$")
                                   .match(message).hasMatch();
        // Works both ways: a broken file must give the warning, and a sound or absent one must
        // not.
        QCOMPARE(warned, broken);
    }

    void uncreatableDataFolderIsFatal()
    {
        QTemporaryDir root;
        // A folder cannot be created beneath a plain file, whatever rights the user has, so the
        // failure does not depend on permissions.
        QVERIFY(writeFile(root.filePath("plain-file"), "x"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(fatalFolderVariable, root.filePath("plain-file/data"));
        environment.insert("XDG_DATA_HOME", root.filePath("xdg"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(60000));
        // Accepts an abort as well as an exit code other than 0; a normal exit with 0 would mean
        // that init had returned.
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
        QVERIFY2(child.readAllStandardError().contains("cannot create data folder"), "fatal message missing");
    }
};

int main(int argc, char* argv[])
{
    // Tested before anything else, so the child runs init alone and never the tests, which would
    // start further children.
    if (qEnvironmentVariableIsSet(fatalFolderVariable)) {
        // Child of uncreatableDataFolderIsFatal: must not come back from init.
        ExternalEnvironment::init(QString(), qEnvironmentVariable(fatalFolderVariable));
        // Reached only if init returns, and the parent counts this exit code as a failure.
        return 0;
    }
    // Must exist before the tests run, as applicationFilePath, used to start the child, needs an
    // application object.
    QCoreApplication app(argc, argv);
    tst_ExternalEnvironment test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ExternalEnvironment.moc"
