/*
 * Runs the built desktop program as a child process and compares its version output with the
 * BuildInfo constants.
 */
#include "BuildInfo.h"
#include "TestProcess.h"

#include <QtTest>

// The program answers "--version" before it sets anything up.
class tst_Version : public QObject {
    Q_OBJECT
private slots:
    void printsVersionAndBranch()
    {
        const QString program = qEnvironmentVariable("HV_BINARY_DIR") + "/desktop/Halvoren";
        const auto result = TestProcess::run(program, {"--version"});
        QVERIFY(result.started);
        QCOMPARE(result.exitCode, 0);
        // Both streams are joined, so the line may arrive on either one.
        const QString text = QString::fromUtf8(result.standardError + result.standardOutput).trimmed();
        QCOMPARE(text, QString("\"%1\" \"%2\"").arg(BuildInfo::Version, BuildInfo::ReleaseBranch));
    }
};

QTEST_GUILESS_MAIN(tst_Version)
#include "tst_Version.moc"
