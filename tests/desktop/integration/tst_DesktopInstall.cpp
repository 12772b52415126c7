/*
 * Installs the build with CMake into two temporary prefixes, one with a space in its path, and
 * then inspects the result with the system's own tools. initTestCase fills both prefixes before
 * any check runs, and the checks only read them. External programs go through run(), which gives
 * them an environment cut off from the user's folders and hands back exit code and output. The
 * data folder in that environment is the plain prefix's, also while the spaced one is installed or
 * examined.
 */
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The build installed under a prefix as a user installs it: the program finds its engine library
// there, the desktop entry is valid and names the installed program, and with the prefix's data
// folder in use the desktop opens "halvoren:" links with that entry.
class tst_DesktopInstall : public QObject {
    Q_OBJECT
private:
    // Holds both prefixes and the fake home and config folders; they are removed when the test
    // object goes.
    QTemporaryDir m_root;
    QString m_prefix;
    // A space in a prefix: the entry must quote the program's path.
    QString m_spacedPrefix;

    struct Run {
        // Stays -1 when the program could not start, crashed or ran out of time, so a comparison
        // with 0 fails in those cases too.
        int exitCode = -1;
        QString output;
    };

    // The desktop sees only what the test made: its own data and config folders.
    Run run(const QString& program, const QStringList& arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_prefix + QStringLiteral("/share"));
        // An existing but empty folder replaces the system's data folders, so a handler installed
        // on the machine cannot answer for the one under test.
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), m_root.filePath(QStringLiteral("nothing")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_root.filePath(QStringLiteral("nothing")));
        environment.insert(QStringLiteral("HOME"), m_root.filePath(QStringLiteral("home")));
        // xdg-mime chooses a desktop-specific way of asking from these variables; removing them
        // keeps the answer from depending on the session the tests run in.
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("DESKTOP_SESSION"));
        QProcess process;
        process.setProcessEnvironment(environment);
        // Error text lands in the same output, where the failure messages and the check for a
        // silent validator need it.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        Run result;
        // A program that failed to start also makes waitForFinished return false, so it takes this
        // branch as well.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            result.output = QStringLiteral("did not finish: ") + program;
            return result;
        }
        result.exitCode = process.exitCode();
        result.output = QString::fromUtf8(process.readAll());
        return result;
    }

    static QString readAll(const QString& path)
    {
        QFile file(path);
        // An unreadable file gives an empty string, so the contains() checks of the callers fail
        // rather than pass.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_prefix = m_root.filePath(QStringLiteral("prefix"));
        m_spacedPrefix = m_root.filePath(QStringLiteral("the prefix"));
        for (const char* folder : {"config", "home", "nothing"})
            QVERIFY(QDir().mkpath(m_root.filePath(QString::fromLatin1(folder))));
        for (const QString& prefix : {m_prefix, m_spacedPrefix}) {
            const Run install = run(QStringLiteral(HV_CMAKE_COMMAND),
                                    {QStringLiteral("--install"), qEnvironmentVariable("HV_BINARY_DIR"),
                                     QStringLiteral("--prefix"), prefix});
            // A failure here makes Qt Test skip the test functions, which would have nothing
            // installed to look at.
            QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        }
    }

    void programFindsItsLibraryInThePrefix()
    {
        const QString program = m_spacedPrefix + QStringLiteral("/bin/Halvoren");
        QVERIFY(QFileInfo(program).isExecutable());
        const Run libraries = run(QStringLiteral("ldd"), {program});
        QCOMPARE(libraries.exitCode, 0);
        // ldd can exit with 0 although a library is missing, so its text has to be searched as
        // well.
        QVERIFY2(!libraries.output.contains(QStringLiteral("not found")), qPrintable(libraries.output));
        const QString line = libraries.output.split(QLatin1Char('\n')).filter(QStringLiteral("libshipworks")).value(0);
        // Cuts the path out of a line such as "libshipworks.so => /a/lib/libshipworks.so (0x7f)":
        // the arrow is at 16, so from is 19, and the last " (" at 41 gives a length of 22. Ending
        // at the bracket and not at the first space keeps a prefix with a space whole.
        const int from = line.indexOf(QStringLiteral("=> ")) + 3;
        const QString found = line.mid(from, line.lastIndexOf(QStringLiteral(" (")) - from);
        // Canonical paths resolve symbolic links, so a versioned library name and the plain .so
        // compare equal when they lead to one file.
        QCOMPARE(QFileInfo(found).canonicalFilePath(),
                 QFileInfo(m_spacedPrefix + QStringLiteral("/lib/libshipworks.so")).canonicalFilePath());
    }

    void entryIsValidAndNamesTheInstalledProgram_data()
    {
        QTest::addColumn<QString>("prefix");
        // The prefixes are already set here, because initTestCase runs before the data functions.
        QTest::newRow("plain") << m_prefix;
        QTest::newRow("with a space") << m_spacedPrefix;
    }
    void entryIsValidAndNamesTheInstalledProgram()
    {
        QFETCH(QString, prefix);
        const QString entry = prefix + QStringLiteral("/share/applications/halvoren.desktop");
        const Run validate = run(QStringLiteral("desktop-file-validate"), {entry});
        // The validator may print warnings and still exit with 0, so its output must be empty too.
        QVERIFY2(validate.exitCode == 0 && validate.output.trimmed().isEmpty(), qPrintable(validate.output));
        const QString text = readAll(entry);
        // arg() replaces only %1; %u is no numbered place marker and stays as the entry's field
        // for the link. The line breaks at both ends make the whole line match, not a part of it.
        QVERIFY(text.contains(QStringLiteral("\nExec=\"%1/bin/Halvoren\" %u\n").arg(prefix)));
        QVERIFY(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/halvoren;\n")));
        QVERIFY(text.contains(QStringLiteral("\nIcon=halvoren\n")));
        // The handler cache the desktop reads was refreshed by the install.
        QVERIFY(readAll(prefix + QStringLiteral("/share/applications/mimeinfo.cache"))
                    .contains(QStringLiteral("x-scheme-handler/halvoren=halvoren.desktop;")));
    }

    void iconsInEveryThemeSize()
    {
        // The text serves twice: "16x16" names the theme folder and is also what the decoded
        // image's width and height must spell.
        for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
            const QString icon =
                m_prefix + QStringLiteral("/share/icons/hicolor/%1/apps/halvoren.png").arg(QString::fromLatin1(size));
            const QImage image(icon);
            QVERIFY2(!image.isNull(), qPrintable(icon));
            QCOMPARE(QString::number(image.width()) + QLatin1Char('x') + QString::number(image.height()),
                     QString::fromLatin1(size));
        }
        // A scalable icon has no fixed size to compare, so its presence is enough.
        QVERIFY(QFileInfo::exists(m_prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/halvoren.svg")));
    }

    // xdg-mime splits its data folders at spaces: this check uses the plain prefix.
    void desktopOpensTheSchemeWithTheEntry()
    {
        // The answer can come only from the plain prefix's data folder, as run() points the other
        // search folders at ones without entries.
        const Run query = run(QStringLiteral("xdg-mime"),
                              {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/halvoren")});
        QCOMPARE(query.exitCode, 0);
        QCOMPARE(query.output.trimmed(), QStringLiteral("halvoren.desktop"));
    }
};

// QImage decodes files without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(tst_DesktopInstall)
#include "tst_DesktopInstall.moc"
