/*
 * Checks how "halvoren:" URIs are parsed and what becomes of upload and sign-in requests, with a
 * real UI but a fake engine and a session that records tokens. For each test init builds new
 * objects and leaves the UriRequests unattached, so that what it parses is kept in pendingRequest
 * and pendingTokens. After attach, the same parse call acts at once or waits, depending on the
 * engine's two flags and on whether the UI is signed in. A test sets that state, passes a URI and
 * then looks at the session, the counters, the UI's signals and what is still pending.
 */
#include "links/HalvorenUri.h"
#include "FakeSession.h"
#include "instance/LocalPeer.h"
#include "shell/UI.h"
#include "links/UriRequests.h"
#include "shell/UserSettings.h"
#include "shipworks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The engine as far as requests see it: whether its environment loaded, and its fetches.
class FakeEngine : public shipworks {
public:
    // The tests set these two flags directly. Both false stands for an environment that is still
    // loading.
    bool loaded = false;
    bool failed = false;
    int fetches = 0;
    // Counts the call and loads nothing; a test that wants the environment to finish loading fires
    // environmentLoadedCallbacks itself.
    void fetchEnvironment() override { ++fetches; }
    shipworks_env* env() override { return nullptr; }
    bool isEnvironmentLoaded() override { return loaded; }
    bool isEnvironmentFailed() override { return failed; }
    shipworks_session* createSession(shipworks_session_config*) override { return nullptr; }
    CheckUpdateRequest* createCheckUpdateRequest() override { return nullptr; }
    CheckUpdateRequest* createHeadlessCheckUpdateRequest() override { return nullptr; }
    CreateHeadlessUpdateSubscription* createHeadlessUpdateSubscription(const QString&) override { return nullptr; }
    bool isSoftwareUpdateDownloadRunning() override { return false; }
    void downloadSoftwareUpdate(const QVariantMap&) override {}
};

// Keeps the tokens in the order in which they were passed and contacts no service, so a test can
// tell an immediate sign-in from a queued one.
class RecordingSession : public FakeSession {
public:
    QStringList authenticated;
    void authenticate(const QString& token) override { authenticated << token; }
};

// Every log line written while it lives (the OpenSSL headers of the shared capture clash with UI).
class LogCapture {
public:
    // One capture may live at a time. A second would store handle as its own predecessor, and the
    // first log line would then call itself without end.
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handle); }
    // Clearing the lines lets the next capture start empty, since they are static and would
    // outlive this object.
    ~LogCapture() { qInstallMessageHandler(s_previous); s_lines.clear(); }
    QStringList matching(const QString& part) const { return s_lines.filter(part); }

private:
    // Static, with static data, because Qt takes a plain function as message handler and passes it
    // no object.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        s_lines << message;
        // Passing the line on keeps the test's normal output, including QtTest's own handling of
        // messages.
        if (s_previous)
            s_previous(type, context, message);
    }
    static QtMessageHandler s_previous;
    static QStringList s_lines;
};
QtMessageHandler LogCapture::s_previous = nullptr;
QStringList LogCapture::s_lines;

// The keys come out sorted, whatever the order in the URI. The expected texts in grammar_data rely
// on this: action, alreadyProcessed, fileid, files, type.
QString json(const QVariantMap& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QStringList tokens(const std::list<QString>& list)
{
    return QStringList(list.begin(), list.end());
}

// Returns the first visible message box, or null if none is open. A box that is closed but not yet
// deleted is passed over. The box is not owned by the caller.
QMessageBox* openBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget))
            if (box->isVisible())
                return box;
    return nullptr;
}

// Presses the button whose text matches exactly, in place of the user. A missing box or button
// fails the test.
void answer(const QString& buttonText)
{
    QMessageBox* box = openBox();
    QVERIFY(box);
    for (QAbstractButton* button : box->buttons())
        if (button->text() == buttonText) {
            button->click();
            // Deferred deletions normally wait for the event loop; running them here lets a closed
            // box disappear before the test goes on.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return;
        }
    QFAIL(qPrintable(QStringLiteral("no button ") + buttonText));
}
} // namespace

// "halvoren:" URIs: their grammar, and what each of the two requests does in every state of the
// program, from the first start's command line (nothing exists yet) to a signed-in user.
class tst_UriRequests : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_files;
    QString m_readable;
    // The declaration order matters at destruction: m_uris comes last and so goes first, before
    // the engine, session and UI that it was given as plain pointers.
    std::unique_ptr<FakeEngine> m_engine;
    std::unique_ptr<RecordingSession> m_session;
    std::unique_ptr<UI> m_ui;
    std::unique_ptr<UriRequests> m_uris;
    // These two count the calls of the functions handed over in attach, which stand for the
    // program's own sign-in and sign-out.
    int m_signOuts = 0;
    int m_reloadSignIns = 0;

    // A program whose session and window exist, signed out, environment still loading.
    void attach()
    {
        // The order of the two functions is significant: the first signs in after a reload, the
        // second signs out. Both have the same form, so swapping them would still compile.
        m_uris->attach(m_engine.get(), m_session.get(), m_ui.get(),
                       {[this] { ++m_reloadSignIns; }, [this] { ++m_signOuts; }});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        // The space in the name makes the upload tests depend on correct percent-decoding.
        m_readable = m_files.filePath(QStringLiteral("clip one.mov"));
        QFile file(m_readable);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("frames");
    }

    void init()
    {
        m_engine = std::make_unique<FakeEngine>();
        m_session = std::make_unique<RecordingSession>();
        m_ui = std::make_unique<UI>(nullptr);
        // Not attached yet, as at the first start's command line; tests of later states call
        // attach themselves.
        m_uris = std::make_unique<UriRequests>();
        m_signOuts = 0;
        m_reloadSignIns = 0;
        // The settings object is shared by the tests, so the source is put back to a known value
        // that no request in them uses.
        UserSettings::instance()->setAuthSource(QStringLiteral("stored-source"));
    }

    void cleanup()
    {
        // A box left open by a failed test would otherwise be found by openBox in the next one.
        if (QMessageBox* box = openBox())
            box->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The UriRequests goes before the UI it points to. The engine and session can stay until
        // the next init replaces them, as nothing attached to them through m_uris is left.
        m_uris.reset();
        m_ui.reset();
    }

    // What a URI of the command line leaves for later: nothing exists, so requests are kept.
    void grammar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QString>("pending");
        QTest::addColumn<QStringList>("tokens");

        // The part that the upload rows have in common. The remaining keys are appended in
        // alphabetical order.
        const QString upload = QStringLiteral("{\"action\":\"upload\",\"alreadyProcessed\":false,");
        // Repeated file items are gathered into one list in their order, while other fields stay
        // plain texts, so fileid=7 becomes "7" and not a number.
        QTest::newRow("files in order beside fields")
            << "halvoren:uploadrequest?file=/m/A.mov&file=/m/B.mov&type=attachment&fileid=7" << true
            << upload + "\"fileid\":\"7\",\"files\":[\"/m/A.mov\",\"/m/B.mov\"],\"type\":\"attachment\"}"
            << QStringList();
        QTest::newRow("no file, no files key") << "halvoren:uploadrequest?type=file_version&fileid=9" << true
                                               << upload + "\"fileid\":\"9\",\"type\":\"file_version\"}" << QStringList();
        QTest::newRow("repeated key keeps the last") << "halvoren:uploadrequest?type=a&type=b" << true
                                                     << upload + "\"type\":\"b\"}" << QStringList();
        // An item named "files" would take the key under which the gathered paths are stored; the
        // list made from the file items wins.
        QTest::newRow("file items replace an item named files")
            << "halvoren:uploadrequest?files=x&file=/m/A.mov" << true << upload + "\"files\":[\"/m/A.mov\"]}"
            << QStringList();
        // The query has to be split before it is decoded. If %26 became "&" first, the path would
        // be cut off after "/m/a b".
        QTest::newRow("percent-encoded path, delimiters inside")
            << "halvoren:uploadrequest?file=%2Fm%2Fa%20b%26c%3Dd%23e%25f.mov" << true
            << upload + "\"files\":[\"/m/a b&c=d#e%f.mov\"]}" << QStringList();
        QTest::newRow("scheme in capitals") << "HALVOREN:uploadrequest?type=x" << true << upload + "\"type\":\"x\"}"
                                            << QStringList();
        // The token is kept apart from the request: the JSON shows the source alone, and the token
        // appears in the list of pending tokens.
        QTest::newRow("sign-in request") << "halvoren:downloadrequest?sourceId=src-7&jwt=eyJ.abc.def" << true
                                         << "{\"sourceId\":\"src-7\"}" << QStringList{QStringLiteral("eyJ.abc.def")};
        // A request without parameters still counts as handled and leaves one empty token, which
        // is not the same as an empty list.
        QTest::newRow("sign-in request, parameters missing") << "halvoren:downloadrequest" << true
                                                             << "{\"sourceId\":\"\"}" << QStringList{QString()};
        QTest::newRow("other scheme") << "https://example.com/uploadrequest?file=/m/A.mov" << false << "{}"
                                      << QStringList();
        // After two slashes the word is parsed as the host and the path is empty, so no action is
        // found although the scheme fits.
        QTest::newRow("two slashes make a host") << "halvoren://downloadrequest?sourceId=s&jwt=t" << false << "{}"
                                                 << QStringList();
        QTest::newRow("unknown action") << "halvoren:sendnow?file=/m/A.mov" << false << "{}" << QStringList();
        QTest::newRow("a program option") << "--stdout" << false << "{}" << QStringList();
        QTest::newRow("empty text") << "" << false << "{}" << QStringList();
        // The fixed beginning has 28 characters, so the text is 28 longer than the longest message
        // a peer would pass on.
        QTest::newRow("longer than a peer message")
            << "halvoren:uploadrequest?type=" + QString(int(LocalPeer::maxMessageBytes), QLatin1Char('x')) << false
            << "{}" << QStringList();
    }
    // The object is not attached here, so the whole effect of a URI can be read from the return
    // value and the two pending members.
    void grammar()
    {
        QFETCH(QString, text);
        QFETCH(bool, handled);
        QFETCH(QString, pending);
        QFETCH(QStringList, tokens);
        LogCapture log;
        QCOMPARE(m_uris->parseStringForUri(text), handled);
        QCOMPARE(json(m_uris->pendingRequest()), pending);
        QCOMPARE(m_uris->pendingTokens(), tokens);
        // Shows why the text was refused: the scheme was accepted and the action was not, which
        // leaves exactly one such line.
        if (text.startsWith(QLatin1String("halvoren://")))
            QCOMPARE(log.matching(QStringLiteral("parseStringForUri: unknown action")).size(), 1);
        // No log line may contain a token. The empty token is left out because an empty text is
        // found in every line.
        for (const QString& token : tokens)
            if (!token.isEmpty())
                QVERIFY(log.matching(token).isEmpty());
    }

    // Many files stay within bounds and keep their order.
    void manyFiles()
    {
        QString text = QStringLiteral("halvoren:uploadrequest?type=attachment");
        for (int i = 0; i < 2000; ++i)
            text += QStringLiteral("&file=/m/%1.mov").arg(i);
        QVERIFY(m_uris->parseStringForUri(text));
        // The count shows that nothing was cut off, and the last entry that the order held: file
        // number 1999 is at index 1999.
        const QJsonArray files = m_uris->pendingRequest().value(QStringLiteral("files")).toJsonArray();
        QCOMPARE(files.size(), 2000);
        QCOMPARE(files.at(1999).toString(), QStringLiteral("/m/1999.mov"));
    }

    // The session is made: the kept tokens go to its user in order, with the source.
    void keptRequestsGoToTheSession()
    {
        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:downloadrequest?sourceId=s1&jwt=T1")));
        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:downloadrequest?sourceId=s2&jwt=T2")));
        // Hands over both tokens but one source, that of the later request, and empties the list
        // so that no token is passed on twice.
        m_uris->handOverTo(&m_session->user);
        QCOMPARE(tokens(m_session->user.pendingJwts), (QStringList{QStringLiteral("T1"), QStringLiteral("T2")}));
        QCOMPARE(m_session->user.source, QStringLiteral("s2"));
        QVERIFY(m_uris->pendingTokens().isEmpty());
        // An upload request signed out replaces the kept request but not the sign-in's source:
        // a token kept before it would be refused without its source.
        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:uploadrequest?type=x")));
        QCOMPARE(m_uris->pendingRequest().value(QStringLiteral("sourceId")).toString(), QStringLiteral("s2"));
        QCOMPARE(m_uris->pendingRequest().value(QStringLiteral("type")).toString(), QStringLiteral("x"));
    }

    // A sign-in request in each state of the program.
    void signInRequestPerState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("authenticated");
        QTest::addColumn<QStringList>("queued");
        QTest::addColumn<int>("fetches");
        QTest::addColumn<QString>("splash");
        // In this table an empty splash text means that no splash screen may be showing after the
        // request.
        QTest::newRow("environment loading") << "loading" << QStringList() << QStringList{QStringLiteral("T9")} << 0
                                             << QString();
        QTest::newRow("environment loaded, signed out")
            << "loaded" << QStringList{QStringLiteral("T9")} << QStringList() << 0 << "Signing in...";
        QTest::newRow("environment failed") << "failed" << QStringList() << QStringList{QStringLiteral("T9")} << 1
                                            << "Loading...";
    }
    void signInRequestPerState()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, authenticated);
        QFETCH(QStringList, queued);
        QFETCH(int, fetches);
        QFETCH(QString, splash);
        attach();
        // The state "loading" matches neither comparison, so both flags stay false.
        m_engine->loaded = state == QLatin1String("loaded");
        m_engine->failed = state == QLatin1String("failed");
        // Puts the splash screen into a known state with a text that no row expects, so what is
        // seen later comes from the request.
        m_ui->setSplashScreen(false, false, QStringLiteral("before"));
        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:downloadrequest?sourceId=src-9&jwt=T9")));
        QCOMPARE(m_session->authenticated, authenticated);
        QCOMPARE(tokens(m_session->user.pendingJwts), queued);
        QCOMPARE(m_session->user.source, QStringLiteral("src-9"));
        // The source is stored in all three states, also where the token itself still has to wait.
        QCOMPARE(UserSettings::instance()->authSource(), QStringLiteral("src-9"));
        QCOMPARE(m_engine->fetches, fetches);
        QCOMPARE(m_ui->isSplashScreen(), !splash.isEmpty());
        if (!splash.isEmpty())
            QCOMPARE(m_ui->splashScreenText(), splash);
        // After a failed environment the fetch's one-shot sign-in runs once it has loaded.
        m_engine->environmentLoadedCallbacks.fire();
        // The reload's sign-in is registered by the failed case alone. In the other two states
        // firing the callbacks must not lead to a sign-in.
        QCOMPARE(m_reloadSignIns, state == QLatin1String("failed") ? 1 : 0);
    }

    // Signed in: a token of the same source is checked for the user; another source asks before
    // the user is signed out, and stores nothing when the user stays.
    void signInRequestWhileSignedIn()
    {
        attach();
        m_engine->loaded = true;
        // The UI and the settings both name src-1 as the current source, against which the
        // requests below are compared.
        m_ui->setSourceId(QStringLiteral("src-1"));
        m_ui->setLoggedIn(true);
        UserSettings::instance()->setAuthSource(QStringLiteral("src-1"));

        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:downloadrequest?sourceId=src-1&jwt=T1")));
        QVERIFY(!openBox());
        // With the same source the user stays signed in, so the token must not start a new sign-in
        // and no question is shown.
        QVERIFY(m_session->authenticated.isEmpty());
        QCOMPARE(m_session->user.source, QStringLiteral("src-1"));

        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:downloadrequest?sourceId=src-2&jwt=T2")));
        // The box need not be open yet when the parse call returns, so the test waits for it.
        QTRY_VERIFY(openBox());
        answer(QStringLiteral("Cancel"));
        QCOMPARE(m_signOuts, 0);
        QCOMPARE(UserSettings::instance()->authSource(), QStringLiteral("src-1"));
        QVERIFY(m_ui->isLoggedIn());

        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:downloadrequest?sourceId=src-2&jwt=T3")));
        QTRY_VERIFY(openBox());
        answer(QStringLiteral("Sign Out"));
        QCOMPARE(m_signOuts, 1);
        QCOMPARE(UserSettings::instance()->authSource(), QStringLiteral("src-2"));
        // The callback here only counts and signs nobody out, so the UI still says signed in.
        // Until that changes the token has to wait.
        QVERIFY(m_session->authenticated.isEmpty());
        // Once signed out, the link's token signs in.
        m_ui->setLoggedIn(false);
        // The list holds T3 alone, which also shows that T2 was discarded when the user chose to
        // stay.
        QCOMPARE(m_session->authenticated, QStringList{QStringLiteral("T3")});
        QCOMPARE(m_session->user.source, QStringLiteral("src-2"));
        // Another sign-in and sign-out must not use the token again: it serves for one sign-in.
        m_ui->setLoggedIn(true);
        m_ui->setLoggedIn(false);
        QCOMPARE(m_session->authenticated.size(), 1);
    }

    // Signed in, an upload request opens the send view with the files that can be read; the
    // others are left out and the user is told.
    void uploadRequestWhileSignedIn()
    {
        attach();
        m_ui->setLoggedIn(true);
        // The spies have to exist before the URI is parsed, because the signals are checked
        // directly after that call without waiting.
        QSignalSpy fields(m_ui.get(), &UI::uploadFields);
        QSignalSpy sendView(m_ui.get(), &UI::showSendView);
        const QString missing = m_files.filePath(QStringLiteral("gone.mov"));
        // Both paths go in through one arg() call, which does not look at inserted text again.
        // With chained calls, the "%2" of an encoded slash "%2F" in the first path would be taken
        // for the second placeholder.
        QVERIFY(m_uris->parseStringForUri(QStringLiteral("halvoren:uploadrequest?type=attachment&file=%1&file=%2")
                                              .arg(QString::fromUtf8(QUrl::toPercentEncoding(m_readable)),
                                                   QString::fromUtf8(QUrl::toPercentEncoding(missing)))));
        QCOMPARE(fields.size(), 1);
        const QVariantMap request = fields.at(0).at(0).toMap();
        // The request goes ahead with the one file that can be read instead of being dropped
        // because of the missing one.
        QCOMPARE(request.value(QStringLiteral("files")).toJsonArray(), QJsonArray{m_readable});
        QCOMPARE(request.value(QStringLiteral("type")).toString(), QStringLiteral("attachment"));
        QCOMPARE(fields.at(0).at(1).toBool(), false);
        QCOMPARE(sendView.size(), 1);
        // The box is already open when parsing has returned, so it does not hold up the caller
        // until the user answers.
        QMessageBox* box = openBox();
        QVERIFY(box);
        QVERIFY(box->text().contains(missing) || box->informativeText().contains(missing));
        // A request that was carried out must not stay behind, or the next sign-in would replay
        // it.
        QVERIFY(m_uris->pendingRequest().isEmpty());
    }

    // Signed out, an upload request waits for the sign-in and is replayed there once.
    void uploadRequestReplayedOnceAtSignIn()
    {
        attach();
        QSignalSpy fields(m_ui.get(), &UI::uploadFields);
        QVERIFY(m_uris->parseStringForUri(
            QStringLiteral("halvoren:uploadrequest?type=attachment&file=%1").arg(QString::fromUtf8(QUrl::toPercentEncoding(m_readable)))));
        // Nothing reaches the send view while signed out, but the main window must be visible so
        // that the user can sign in.
        QCOMPARE(fields.size(), 0);
        QVERIFY(m_ui->mainWindow()->isVisible());
        // The test plays both parts of a sign-in, the changed state and the replay. Together they
        // must bring up the kept request once.
        m_ui->setLoggedIn(true);
        m_uris->replayAtSignIn();
        QCOMPARE(fields.size(), 1);
        QCOMPARE(fields.at(0).at(0).toMap().value(QStringLiteral("action")).toString(), QStringLiteral("upload"));
        m_ui->setLoggedIn(false);
        m_ui->setLoggedIn(true);
        m_uris->replayAtSignIn();
        // The first replay has used up the request, so the count stays at one after a second
        // sign-in.
        QCOMPARE(fields.size(), 1);

        // A request that asks to start at once is dropped while signed out.
        m_ui->setLoggedIn(false);
        // A new object has nothing pending, so the empty request below can be put down to this one
        // call.
        UriRequests fresh;
        fresh.attach(m_engine.get(), m_session.get(), m_ui.get(), {});
        fresh.onUriForUploadReceived({{QStringLiteral("type"), QStringLiteral("x")}}, true);
        QVERIFY(fresh.pendingRequest().isEmpty());
    }

    // A later start's message: a request is handled, anything else only brings the window up.
    void secondInstanceMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("kept");
        QTest::newRow("start without arguments") << "" << false;
        QTest::newRow("not a URI") << "/home/ann/clip.mov" << false;
        QTest::newRow("two slashes") << "halvoren://uploadrequest?type=x" << false;
        QTest::newRow("upload request") << "halvoren:uploadrequest?type=x" << true;
    }
    void secondInstanceMessages()
    {
        QFETCH(QString, message);
        QFETCH(bool, kept);
        attach();
        // Hidden first, so that a visible window afterwards is the work of the message.
        m_ui->mainWindow()->hide();
        m_uris->onAnotherInstanceMessage(message);
        QVERIFY(m_ui->mainWindow()->isVisible());
        // Texts that are no valid request leave nothing pending; the upload request is kept
        // because the user is signed out.
        QCOMPARE(m_uris->pendingRequest().isEmpty(), !kept);
    }

    void logLinesHideTheToken()
    {
        // The first four characters of the token stay readable, followed by an ellipsis, while the
        // source is shown in full: "eyJhbGciOi.secret" becomes "eyJh…".
        QCOMPARE(HalvorenUri::redacted(QStringLiteral("halvoren:downloadrequest?sourceId=s&jwt=eyJhbGciOi.secret")),
                 QStringLiteral("halvoren:downloadrequest?sourceId=s&jwt=eyJh\u2026"));
        // For an address of another scheme not even the name of a query item may remain.
        QVERIFY(!HalvorenUri::redacted(QStringLiteral("https://u:pw@example.com/x?sig=abc")).contains(QStringLiteral("sig")));
    }
};

int main(int argc, char** argv)
{
    // Declared before the application and the test object, so the folder is removed after both are
    // gone.
    QTemporaryDir home;
    // The folders must be redirected before the settings are first used; otherwise the tests would
    // change the user's own configuration.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    // Qt requires this attribute to be set before the application object is made, which is one
    // reason for a hand-written main.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Qt derives the settings path from these two names, so they have to be set before the tests
    // first touch UserSettings.
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    tst_UriRequests test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_UriRequests.moc"
