/*
 * Loads the page's unit-test document from the build directory into a web view and turns its
 * outcome into one Qt test result. main starts a virtual X display and prepares the environment
 * before the application exists, then hands the test object to Qt Test. Test and page meet in
 * window.hvUnitResult: the test polls that object until its done field is true, logs what went
 * wrong and then checks the counts.
 */
#include "PageScript.h"
#include "XvfbDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>

// The page's unit tests (Jasmine with angular-mocks over the page's own scripts and fake native
// objects) in the program's own browser engine. HV_PAGE_ONLY runs only the test cases whose
// full name starts with its text.
class tst_PageUnit : public QObject {
    Q_OBJECT
private slots:
    void pageTests()
    {
        const QString page = qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/frontend/unit.html");
        QVERIFY2(QFileInfo::exists(page), qPrintable(page + QStringLiteral(" is missing: build first")));
        QUrl url = QUrl::fromLocalFile(page);
        if (qEnvironmentVariableIsSet("HV_PAGE_ONLY")) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("only"), qEnvironmentVariable("HV_PAGE_ONLY"));
            url.setQuery(query);
        }
        // Shown at a window's size, so that the page lays out and hit-tests as the program's does.
        QWebEngineView view;
        view.resize(1024, 768);
        view.show();
        QWebEnginePage& web = *view.page();
        web.load(url);

        QVariantMap result;
        QElapsedTimer waited;
        waited.start();
        // Polls about every 100 ms for at most 240000 ms, four minutes. While the object does not
        // exist the script gives null, which becomes an empty map, so done reads as false and the
        // loop goes on.
        while (waited.elapsed() < 240000) {
            result = PageScript::run(&web, QStringLiteral("window.hvUnitResult ? JSON.parse(JSON.stringify(window.hvUnitResult)) : null"))
                         .toMap();
            if (result.value(QStringLiteral("done")).toBool())
                break;
            PageScript::spin(100);
        }
        QVERIFY2(result.value(QStringLiteral("done")).toBool(), "the page tests did not finish");
        const QStringList failures = result.value(QStringLiteral("failures")).toStringList();
        const QStringList errors = result.value(QStringLiteral("errors")).toStringList();
        // Logged ahead of the checks below, because QVERIFY2 and QCOMPARE leave the function at
        // the first one that fails and the names would be lost.
        for (const QString& failure : failures)
            qWarning().noquote() << "FAILED:" << failure;
        for (const QString& error : errors)
            qWarning().noquote() << "ERROR:" << error;
        const int passed = result.value(QStringLiteral("passed")).toInt();
        const int failed = result.value(QStringLiteral("failed")).toInt();
        qInfo().noquote() << QStringLiteral("page tests: %1 passed, %2 failed, %3 pending")
                                 .arg(passed).arg(failed).arg(result.value(QStringLiteral("pending")).toInt());
        QVERIFY2(errors.isEmpty(), "the page reported script errors");
        QCOMPARE(failed, 0);
        // An HV_PAGE_ONLY text that matches no case leaves nothing to fail; without this check
        // such a run would succeed.
        QVERIFY2(passed > 0, "no test case ran");
    }
};

int main(int argc, char* argv[])
{
    // Declared before the application, so that it is destroyed after it and the display outlives
    // the windows.
    XvfbDisplay display;
    if (!XvfbDisplay::available() || !display.start()) {
        qCritical("tst_PageUnit needs Xvfb: %s", qPrintable(display.errorString()));
        return 1;
    }
    QTemporaryDir home;
    // The variables and the attribute have to be in place before QApplication is constructed; the
    // browser engine reads its flags when it starts.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --allow-file-access-from-files");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_PageUnit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_PageUnit.moc"
