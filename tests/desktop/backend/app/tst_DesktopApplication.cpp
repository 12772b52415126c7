#include "app/DesktopApplication.h"
#include "tray/DockTrayIcon.h"
#include "FakeLoggedInUser.h"
#include "NextModalDialog.h"
#include "shell/ShellEnvironment.h"
#include "update/SoftwareUpdate.h"
#include "tray/TrayMenu.h"
#include "shell/UI.h"
#include "shell/UserSettings.h"
#include "bridge/XhrBridge.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "tst_DesktopApplication_Surroundings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QAbstractButton>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Takes the web pages the application would open in the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~UrlCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

Surroundings* surroundings = nullptr;
DesktopApplication* application = nullptr;
} // namespace

// The application object's sign-in flow against the stand-in's middle tier: when it starts,
// what it reports when sign-in fails, and how it treats a lost connection.
class tst_DesktopApplication : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QTRY_VERIFY_WITH_TIMEOUT(application->engine()->isEnvironmentLoaded(), 30000);
        QVERIFY(application->session());
    }

    void withoutStoredCredentialsNothingSignsIn()
    {
        // The environment and the window are ready: the sign-in decision has run by now.
        QTRY_VERIFY(!application->ui()->isSplashScreen());
        QCOMPARE(surroundings->signInCount(), 0);
    }

    // The page never stored a sign-in source: the middle tier's default source is the one used,
    // and it is kept for the next time.
    void signInWithoutAStoredSourceTakesTheDefault()
    {
        QCOMPARE(UserSettings::instance()->authSource(), QString());
        QSignalSpy failed(application, &DesktopApplication::signInFailed);
        QSignalSpy signedOut(application->session(), &shipworks_session::logOutFinished);
        application->trySignIn(QStringLiteral("ann\\40example.com"), QStringLiteral("wrong"), false);
        QVERIFY(failed.wait(30000));
        QCOMPARE(surroundings->user->source, QStringLiteral("src-1"));
        QCOMPARE(UserSettings::instance()->authSource(), QStringLiteral("src-1"));
        QTRY_COMPARE_WITH_TIMEOUT(signedOut.size(), 1, 30000);
        QCoreApplication::sendPostedEvents(); // the application's queued sign-out handler
    }

    void failedSignInIsReported_data()
    {
        QTest::addColumn<int>("loginStatus");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong password") << 0 << "wrong"
                                        << "Incorrect login details. Please try again or activate SSO.";
        QTest::newRow("middle tier fails") << 500 << "right"
                                           << "Please check your network connection and try again.";
    }
    void failedSignInIsReported()
    {
        QFETCH(int, loginStatus);
        QFETCH(QString, password);
        QFETCH(QString, message);
        surroundings->clearScripts();
        if (loginStatus)
            surroundings->scriptSignInAnswer(loginStatus);
        UserSettings::instance()->setAuthSource(QStringLiteral("src-1"));
        LogLines log;
        QSignalSpy failed(application, &DesktopApplication::signInFailed);
        QSignalSpy signedOut(application->session(), &shipworks_session::logOutFinished);

        application->trySignIn(QStringLiteral("ann\\40example.com"), password, false);
        QVERIFY(failed.wait(30000));
        QCOMPARE(failed.at(0).at(0).toString(), message);
        QCOMPARE(application->ui()->statusText(), message);
        QVERIFY(!application->ui()->isLoggedIn());
        QCOMPARE(log.matching(QStringLiteral("DesktopApplication::onSessionOnline sign-in failed")).size(), 1);
        QVERIFY(log.matching(password).isEmpty());
        QTRY_COMPARE(surroundings->signInCount() > 0, true);
        // A failed sign-in signs out; the next case starts after it has finished.
        QTRY_COMPARE_WITH_TIMEOUT(signedOut.size(), 1, 30000);
        QCoreApplication::sendPostedEvents(); // the application's queued sign-out handler
        // The login as typed and, as user id, the same with "@" for "\40".
        QCOMPARE(surroundings->lastLogin(), QStringLiteral("ann\\40example.com"));
        QCOMPARE(surroundings->lastUserId(), QStringLiteral("ann@example.com"));
        surroundings->clearScripts();
    }

    void lostConnectionWhileSignedIn_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("connection passes quietly") << int(shipworks_session::Error::Connection) << QString();
        QTest::newRow("ping failure signs out")
            << int(shipworks_session::Error::PingFailure) << "Please check your network connection and try again.";
        QTest::newRow("elsewhere signs out")
            << int(shipworks_session::Error::LoggedInOtherPlace)
            << "You have been signed out because your account is logged in elsewhere.";
    }
    void lostConnectionWhileSignedIn()
    {
        QFETCH(int, error);
        QFETCH(QString, message);
        application->ui()->setLoggedIn(true);
        QSignalSpy failed(application, &DesktopApplication::signInFailed);
        emit application->session()->online(false, static_cast<shipworks_session::Error>(error));
        if (message.isEmpty()) {
            QCOMPARE(failed.size(), 0);
            QTest::qWait(100);
            QVERIFY(application->ui()->isLoggedIn());
            return;
        }
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), message);
        QTRY_VERIFY(!application->ui()->isLoggedIn()); // once the sign-out has finished
    }

    // The update flow follows the sign-in, the page and the update window's answers; the crash
    // dialog's answers reach the crash reports.
    void updateAndCrashAnswersAreWired()
    {
        SoftwareUpdate* update = application->softwareUpdate();
        ShellEnvironment* shell = application->shell();
        QSignalSpy ready(shell, &ShellEnvironment::updateReady);
        QSignalSpy environment(shell, &ShellEnvironment::environmentChanged);
        QSignalSpy choices(shell, &ShellEnvironment::settingsChanged);
        QSignalSpy downloading(shell, &ShellEnvironment::downloadUpdateRunningChanged);
        emit application->session()->online(true, shipworks_session::Error::NoError);
        QVERIFY(application->ui()->isLoggedIn());
        // The page's copies of the user's choices and of the sign-in's values are refreshed.
        QCOMPARE(environment.size(), 1);
        QCOMPARE(choices.size(), 1);
        emit update->downloadRunningChanged();
        QCOMPARE(downloading.size(), 1);
        QVERIFY(update->updateTimer().isActive());
        QCOMPARE(update->updateTimer().interval(), SoftwareUpdate::firstCheckMs);
        // The stand-in's middle tier is not the build's own over TLS: its answer is refused.
        QVERIFY(ready.wait(30000));
        QCOMPARE(ready.first(), QVariantList({false, "error"}));
        QCOMPARE(update->updateTimer().interval(), SoftwareUpdate::checkIntervalMs);

        emit shell->startUpdate();
        QVERIFY(ready.wait(30000));
        UI* ui = application->ui();
        const QString entry = QStringLiteral("New Update Available");
        QVERIFY(!ui->trayMenu()->visibleEntries().contains(entry));
        emit ui->actionWithUpdate(false);
        QVERIFY(update->isNotified());
        // Put off: the tray offers the update; the update's balloon goes through the tray.
        QVERIFY(ui->trayMenu()->visibleEntries().contains(entry));
        emit update->alertRequested(QStringLiteral("Halvoren"), QStringLiteral("A new update is available. 2.1"),
                                    QStringLiteral("Update"), QStringLiteral("warnAboutDBAndUpdate"));
        QCOMPARE(ui->trayIcon()->d().lastKey(), QStringLiteral("warnAboutDBAndUpdate"));

        UserSettings::instance()->setHideCrashWindow(false);
        emit application->ui()->cancelCrashReportsUpload({{"HideCrashWindow", true}});
        QVERIFY(UserSettings::instance()->hideCrashWindow());

        application->logOut(true);
        QVERIFY(ui->isSplashScreen()); // "Signing out..." until the session has finished
        QVERIFY(!update->updateTimer().isActive());
        QVERIFY(!update->isNotified());
        QTRY_VERIFY(!ui->isLoggedIn());
        // Nothing of the old user stays: no splash, no status text, and the tray signs in again.
        QVERIFY(!ui->isSplashScreen());
        QCOMPARE(ui->statusText(), QString());
        QCOMPARE(ui->trayMenu()->visibleEntries(),
                 QStringList({"Show Halvoren", "-", "Help", "About", "Sign In", "Exit"}));
        ui->mainWindow()->hide();
        ui->trayMenu()->entry(QStringLiteral("Sign In"))->trigger();
        QVERIFY(ui->mainWindow()->isVisible());
    }

    void sessionAnswersFromUserSettings()
    {
        UserSettings* settings = UserSettings::instance();
        settings->setTransferProtocol(2);
        settings->setSelectedS3BucketName(QStringLiteral("bucket-b"));
        QCOMPARE(application->transferProtocol(), 2);
        QCOMPARE(application->s3BucketSettings().selectedS3BucketName, QStringLiteral("bucket-b"));
        surroundings->user->userName = QStringLiteral("ann@example.com");
        application->setLastRunningUploadId(QStringLiteral("17"));
        QCOMPARE(settings->store().value(QStringLiteral("ann\\40example.com@halvoren.com")).toMap()
                     .value(QStringLiteral("lastRunningUploadId")).toString(),
                 QStringLiteral("17"));
        QCOMPARE(application->selectedConfiguration(), settings->configuration());
    }

    void pageRoutesReachTheirOperations()
    {
        XhrBridge* bridge = application->bridge();
        QSignalSpy ready(bridge, &XhrBridge::responseReady);
        QSignalSpy errors(bridge, &XhrBridge::responseError);
        QVERIFY(bridge->request(901, QStringLiteral("/settings"), QStringLiteral("GET"), {}));
        QTRY_COMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).at(0).toInt(), 901);
        QVERIFY(ready.at(0).at(1).toMap().value(QStringLiteral("settings")).toMap().contains(QStringLiteral("transferProtocol")));
        QVERIFY(bridge->request(902, QStringLiteral("/events"), QStringLiteral("GET"), {}));
        QTRY_COMPARE(ready.size(), 2);
        // A transfer number with letters is no route: refused, not dropped.
        bridge->request(903, QStringLiteral("/downloads/12a"), QStringLiteral("PUT"), {});
        QTRY_COMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toInt(), 903);
        QCOMPARE(errors.at(0).at(1).toInt(), 404);
    }

    void fileExistsQuestionAnswers_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("choice");
        QTest::newRow("overwrite") << 1 << "overwrite";
        QTest::newRow("cancel") << 2 << "cancel";
        QTest::newRow("box closed") << -1 << "cancel";
        // Backing out of the question never writes over the user's file.
        QTest::newRow("Escape") << pressEscape << "cancel";
        QTest::newRow("window closed") << closeWindow << "cancel";
    }
    void fileExistsQuestionAnswers()
    {
        QFETCH(int, button);
        QFETCH(QString, choice);
        QSignalSpy choices(application, &DesktopApplication::fileExistsUserChoiceReady);
        application->handleFileAlreadyExists(QStringLiteral("a.bin"), QStringLiteral("/tmp/dl/a.bin"), 1536);
        QVERIFY(openBoxTexts().contains(QStringLiteral("File Already Exists")));
        QVERIFY(answerBox(QStringLiteral("File Already Exists"), button));
        QCOMPARE(choices.size(), 1);
        QCOMPARE(choices.at(0).at(0).toString(), QStringLiteral("/tmp/dl/a.bin"));
        QCOMPARE(choices.at(0).at(1).toString(), choice);
        // Answered once: a later box's answer is not taken for it.
        application->ui()->showAlert(QStringLiteral("later"));
        QVERIFY(answerBox(QStringLiteral("later"), 0));
        QCOMPARE(choices.size(), 1);
        closeBoxes();
    }

    // Every question about an existing file gets its own answer, whatever was asked after it: a
    // download whose answer went nowhere would stay running with nothing moving.
    void everyFileExistsQuestionIsAnswered()
    {
        QSignalSpy choices(application, &DesktopApplication::fileExistsUserChoiceReady);
        application->handleFileAlreadyExists(QStringLiteral("a.bin"), QStringLiteral("/tmp/dl/a.bin"), 10);
        application->handleFileAlreadyExists(QStringLiteral("b.bin"), QStringLiteral("/tmp/dl/b.bin"), 20);
        application->creditReservationError(QStringLiteral("user_quota_exceeded"));
        // Asked again for the same file (the engine keeps one question per path).
        application->handleFileAlreadyExists(QStringLiteral("b.bin"), QStringLiteral("/tmp/dl/b.bin"), 20);
        const QMap<QString, int> buttons{{QStringLiteral("a.bin"), 1}, {QStringLiteral("b.bin"), 2}};
        for (int round = 0; round < 4 && choices.size() < 2; ++round) {
            const QStringList shown = fileQuestionsShown();
            QVERIFY2(!shown.isEmpty(), "a question about an existing file is not shown");
            QVERIFY(answerFileQuestion(shown.first(), buttons.value(shown.first())));
        }
        QMap<QString, QString> answered;
        for (const QList<QVariant>& choice : qAsConst(choices))
            answered.insert(choice.at(0).toString(), choice.at(1).toString());
        QCOMPARE(choices.size(), 2);
        QCOMPARE(answered, (QMap<QString, QString>{{QStringLiteral("/tmp/dl/a.bin"), QStringLiteral("overwrite")},
                                                   {QStringLiteral("/tmp/dl/b.bin"), QStringLiteral("cancel")}}));
        QCOMPARE(fileQuestionsShown(), QStringList());
        // The quota question is still there for its own answer.
        QVERIFY(answerBox(QStringLiteral("Uh oh! This transfer exceeds your monthly allowance and cannot be completed."), 1));
        closeBoxes();
    }

    // "Save in Different Location" opens the folder chooser: a chosen folder is the answer; a
    // cancelled chooser leaves the question undecided, so it is asked again and nothing is sent.
    void fileExistsQuestionWithFolderChooser_data()
    {
        QTest::addColumn<bool>("chooseFolder");
        QTest::newRow("folder chosen") << true;
        QTest::newRow("chooser cancelled") << false;
    }
    void fileExistsQuestionWithFolderChooser()
    {
        QFETCH(bool, chooseFolder);
        QTemporaryDir downloads;
        QTemporaryDir elsewhere;
        QVERIFY(downloads.isValid() && elsewhere.isValid());
        const QString first = downloads.filePath(QStringLiteral("a.bin"));
        const QString second = downloads.filePath(QStringLiteral("b.bin"));
        QSignalSpy choices(application, &DesktopApplication::fileExistsUserChoiceReady);
        application->handleFileAlreadyExists(QStringLiteral("a.bin"), first, 10);
        answerNextDialog<QFileDialog>([&](QFileDialog* chooser) {
            // Asked meanwhile: it waits behind the question whose chooser is open.
            application->handleFileAlreadyExists(QStringLiteral("b.bin"), second, 20);
            if (!chooseFolder) {
                chooser->reject();
                return;
            }
            chooser->setDirectory(elsewhere.path());
            static_cast<QDialog*>(chooser)->accept();
        });
        // Clicked from the event loop, as the user clicks: the chooser runs its own loop inside it.
        bool clicked = false;
        QTimer::singleShot(0, [&clicked] { clicked = answerFileQuestion(QStringLiteral("a.bin"), 0); });
        QTRY_VERIFY(clicked);
        if (chooseFolder) {
            QCOMPARE(choices.size(), 1);
            QCOMPARE(choices.at(0).at(0).toString(), first);
            QCOMPARE(choices.at(0).at(1).toString(), QStringLiteral("different_location:") + elsewhere.path());
        } else {
            QVERIFY2(choices.isEmpty(),
                     qPrintable(QStringLiteral("a cancelled chooser answered ") + choices.value(0).value(1).toString()));
            QCOMPARE(fileQuestionsShown(), QStringList{QStringLiteral("a.bin")});
            QVERIFY(answerFileQuestion(QStringLiteral("a.bin"), 2));
            QCOMPARE(choices.size(), 1);
            QCOMPARE(choices.at(0).at(1).toString(), QStringLiteral("cancel"));
        }
        // Then the one that waited, on its own.
        QCOMPARE(fileQuestionsShown(), QStringList{QStringLiteral("b.bin")});
        QVERIFY(answerFileQuestion(QStringLiteral("b.bin"), 2));
        QCOMPARE(choices.size(), 2);
        QCOMPARE(choices.at(1).at(0).toString(), second);
        QCOMPARE(fileQuestionsShown(), QStringList());
        closeBoxes();
    }

    void answersNeverCross()
    {
        UrlCatcher browser;
        QSignalSpy choices(application, &DesktopApplication::fileExistsUserChoiceReady);
        application->creditReservationError(QStringLiteral("user_quota_exceeded"));
        QVERIFY(answerBox(QStringLiteral("Uh oh! This transfer exceeds your monthly allowance and cannot be completed."), 1)); // "Cancel"
        application->ui()->showMessageBox(QString(), QStringLiteral("unrelated"), QString(), {QStringLiteral("OK")},
                                          QString(), false);
        QVERIFY(answerBox(QStringLiteral("unrelated"), 0));
        QCOMPARE(browser.opened.size(), 0);

        // A newer question before the answer: the quota question's slot must not get it.
        application->creditReservationError(QStringLiteral("user_quota_exceeded"));
        application->handleFileAlreadyExists(QStringLiteral("b.bin"), QStringLiteral("/tmp/dl/b.bin"), 10);
        QVERIFY(answerBox(QStringLiteral("Uh oh! This transfer exceeds your monthly allowance and cannot be completed."), 1));
        QVERIFY(answerBox(QStringLiteral("File Already Exists"), 1));
        QCOMPARE(browser.opened.size(), 0);
        QCOMPARE(choices.size(), 1);
        QCOMPARE(choices.at(0).at(1).toString(), QStringLiteral("overwrite"));
        closeBoxes();

        // The quota question's own first answer opens the top-up page, once.
        application->creditReservationError(QStringLiteral("user_quota_exceeded"));
        QVERIFY(answerBox(QStringLiteral("Uh oh! This transfer exceeds your monthly allowance and cannot be completed."), 0));
        const bool hasPage = !application->engine()->env()->creditTopupURL().isEmpty();
        QCOMPARE(browser.opened.size(), hasPage ? 1 : 0);
        closeBoxes();

        application->creditReservationError(QStringLiteral("no_credit_left"));
        QVERIFY(openBoxTexts().contains(QStringLiteral("Credit reservation error : no_credit_left")));
        closeBoxes();
    }

    // A reload of the environment (after new proxy settings) refreshes the page's copies.
    void environmentReloadRefreshesThePage()
    {
        QSignalSpy environment(application->shell(), &ShellEnvironment::environmentChanged);
        emit application->shell()->proxySettingsUpdated();
        QTRY_VERIFY_WITH_TIMEOUT(environment.size() >= 1, 30000);
        QTRY_VERIFY(!application->ui()->isSplashScreen());
    }

    // Quitting (the last case: the program ends): from the start of the sign-out for quitting,
    // nothing reaches the page, neither pushes nor answers to what it still asks.
    void quittingSilencesThePageBeforeSigningOut()
    {
        XhrBridge* bridge = application->bridge();
        QSignalSpy pushes(bridge, &XhrBridge::responsePushToFrontend);
        QSignalSpy answers(bridge, &XhrBridge::responseReady);
        QSignalSpy errors(bridge, &XhrBridge::responseError);
        QSignalSpy signedOut(application->session(), &shipworks_session::logOutFinished);
        application->exit();
        bridge->request(911, QStringLiteral("/settings"), QStringLiteral("GET"), {});
        bridge->request(912, QStringLiteral("/downloads/12a"), QStringLiteral("PUT"), {});
        QTRY_COMPARE_WITH_TIMEOUT(signedOut.size(), 1, 30000);
        QCOMPARE(pushes.size(), 0);
        QCOMPARE(answers.size(), 0);
        QCOMPARE(errors.size(), 0);
    }

private:
    static QStringList openBoxTexts()
    {
        QStringList texts;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget))
                texts << box->text();
        return texts;
    }
    static constexpr int pressEscape = -2;
    static constexpr int closeWindow = -3;
    // Answers the open box with that text as the user would: the button of that index, ending it
    // without a click (-1), the Escape key (pressEscape) or its window's close (closeWindow).
    static bool answerBox(const QString& text, int index)
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->text() != text)
                continue;
            if (index == pressEscape) {
                QTest::keyClick(box, Qt::Key_Escape);
                return true;
            }
            if (index == closeWindow) {
                box->close();
                return true;
            }
            if (index < 0) {
                box->reject();
                return true;
            }
            for (QAbstractButton* button : box->buttons())
                if (button->property("frontEnd_btn_index").toInt() == index) {
                    button->click();
                    return true;
                }
        }
        return false;
    }
    // The files named by the visible questions about existing files.
    static QStringList fileQuestionsShown()
    {
        QStringList names;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible() && box->text() == QLatin1String("File Already Exists"))
                names << box->informativeText().section(QLatin1Char('"'), 1, 1);
        }
        return names;
    }
    static bool answerFileQuestion(const QString& fileName, int index)
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->text() != QLatin1String("File Already Exists")
                || box->informativeText().section(QLatin1Char('"'), 1, 1) != fileName)
                continue;
            for (QAbstractButton* button : box->buttons())
                if (button->property("frontEnd_btn_index").toInt() == index) {
                    button->click();
                    return true;
                }
        }
        return false;
    }
    static void closeBoxes()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(widget))
                widget->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    Surroundings prepared;
    if (!prepared.prepare())
        return 2;
    surroundings = &prepared;
    int code = 0;
    {
        DesktopApplication app(nullptr, argc, argv, prepared.sessionMaker());
        application = &app;
        tst_DesktopApplication test;
        code = QTest::qExec(&test, argc, argv);
        application = nullptr;
    }
    prepared.stop();
    return code;
}
#include "tst_DesktopApplication.moc"
