#include "../../src/Xhr/TestTransferSite.h"
#include "../../src/Xhr/TransferStandIn.h"
#include "KeyringSession.h"
#include "MiddleTierRoutes.h"
#include "PrivateTrustStore.h"
#include "ProsodyServer.h"
#include "SignInRoutes.h"
#include "TestCertificateAuthority.h"
#include "TestProcess.h"
#include "XDisplaySession.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/PathUtils.h"
#include "utils/StorePass.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
// The program's messaging server uses a certificate of a test authority, which only this test
// and the programs it starts may trust; the namespace must exist before any thread starts.
const bool privateTrust = PrivateTrustStore::enter();

// The same address serves as the account name, as the saved user name and, through
// userID2JabberID, as the key to the history folder.
const QString login = QStringLiteral("ann@example.com");
const QString password = QStringLiteral("ann-test-password");
// Differs from the password, so going online proves that the middle tier's token was used and not
// the password the user signed in with.
const QByteArray messagingPassword = "tok-ann-4c1e";
} // namespace

// The program as a user starts it on a desktop that remembers the password: it signs in against
// the middle tier, goes online on the messaging server and quits in order; a refused sign-in is
// shown to the user.
class tst_ProgramSignIn : public QObject {
    Q_OBJECT
private:
    TestCertificateAuthority m_authority;
    QTemporaryDir m_certificates;
    ProsodyServer m_prosody;
    // The middle tier with its storage, S3 and transfer registration.
    TransferStandIn m_service;
    MiddleTierRoutes m_routes;
    SignInRoutes m_signIns;
    QTemporaryDir m_serviceFolder;
    KeyringSession m_keyring;
    XDisplaySession m_display;
    QTemporaryDir m_home;

    static QString program() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/desktop/Halvoren"); }

    QProcessEnvironment userEnvironment() const
    {
        // Built in layers: the keyring session's environment is the base, the user's folders
        // override it and the display adds its part last. Starting from the system environment
        // instead could lose the way to the test's keyring.
        QProcessEnvironment environment = m_keyring.environment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        environment.remove(QStringLiteral("XDG_SESSION_ID"));
        return m_display.environment(environment);
    }

    // The settings of a user who chose to be signed in automatically, or of one signed out.
    bool writeSettings(bool signInAutomatically = true) const
    {
        // The file is rewritten whole, so nothing that an earlier run of the program saved there
        // carries over into the next test.
        QFile settings(m_home.filePath(QStringLiteral("config/Morvanta/Halvoren.conf")));
        if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QByteArray text = "[General]\nrevision=3\nconfiguration=live\nauthSource=src-1\n";
        // Without these two lines there is no remembered user, which the link tests need: their
        // sign-in has to come from the token.
        if (signInAutomatically)
            text += "username=" + login.toUtf8() + "\nsignInAutomatically=true\n";
        // A short write counts as a failure too.
        return settings.write(text) == text.size();
    }

    std::unique_ptr<QProcess> startProgram(const QStringList& arguments = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setProcessEnvironment(userEnvironment());
        process->start(program(), QStringList{QStringLiteral("--stdout")} + arguments);
        return process;
    }

    // A later start of the same user, as a link opened on the desktop makes it: its exit code.
    int startAgain(const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setProcessEnvironment(userEnvironment());
        process.start(program(), arguments);
        // A start that finds no running instance would become one itself and stay; the time limit
        // turns that into -1.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }


    // The folder of ann's transfer history, as the engine names it.
    QString historyFolder() const
    {
        // An empty string tells the caller that the folder could not be opened.
        QDir folder;
        if (!openHistoryDir(folder, m_home.filePath(QStringLiteral("data/Halvoren")), userID2JabberID(login)))
            return QString();
        return folder.absolutePath();
    }

    // An upload to bob left queued by an earlier run: the program takes it up once online.
    bool storeQueuedUpload(const QString& sourcePath, qint64 size)
    {
        // The history is written with the engine's own classes, in this process and before the
        // program starts, so the program finds rows in the form it stores itself.
        TransfersHistory history;
        if (!history.openFile(historyFolder() + QStringLiteral("/transfers")))
            return false;
        TestTransferSite site(nullptr);
        auto* upload = new Upload(&site);
        upload->setName(QStringLiteral("rushes.bin"));
        upload->setRecipients({{userID2JabberID(QStringLiteral("bob@example.com")), QVariantMap()}});
        upload->setIsS3Transfer(true);
        auto file = std::make_shared<TransferFile>(upload);
        file->setFileName(sourcePath);
        file->setOriginalFileName(QStringLiteral("rushes.bin"));
        file->totalBytes = size;
        file->bucketId = QStringLiteral("bucket-1");
        upload->appendFile(file);
        upload->setStatus(TransferStatus(TransferStatus::Queued));
        // The event loop runs for up to five seconds until the status reads as queued, so that
        // saveAll() doesn't store the upload in an earlier state.
        QElapsedTimer waited;
        waited.start();
        while (upload->statusID() != int(TransferStatus::Queued) && waited.elapsed() < 5000)
            QTest::qWait(20);
        HVDjangoModelProxy::saveAll();
        // The primary key is the sign that the upload has reached the database.
        return upload->pk().isValid();
    }

    // The stored status and bytes sent of that upload, read beside the running program.
    static bool readUpload(const QString& path, QString& status, qlonglong& sent)
    {
        // The inner block destroys the query and the database handle before removeDatabase(), as
        // Qt requires; a handle still alive would keep the connection in use. The name "reader" is
        // then free for the next poll.
        bool found = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
            db.setDatabaseName(path);
            // Read-only, so polling can't change the program's data; a lock held by the running
            // program is waited out for up to 2 seconds.
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
            if (db.open()) {
                QSqlQuery query(db);
                // The status sits on the upload and the byte count on its file, with fileinupload
                // linking the two. Reading one row is enough, because the test removes the old
                // history and stores one upload with one file.
                if (query.exec(QStringLiteral("SELECT u.status, f.transferredBytes FROM upload u JOIN fileinupload l "
                                              "ON l.transfer_id = u.id JOIN transferfile f ON f.id = l.file_id"))
                    && query.next()) {
                    status = query.value(0).toString();
                    sent = query.value(1).toLongLong();
                    found = true;
                }
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        // On false, status and sent keep the values the caller passed in.
        return found;
    }

    // SIGTERM has to lead to an orderly end: a normal exit, code 0 and the closing log line. The
    // rest of the output is appended to what the caller has gathered, so a line read earlier still
    // counts.
    static void quit(QProcess& process, QByteArray& output)
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(60000));
        output += process.readAll();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, output.right(3000).constData());
        QVERIFY(output.contains("quitting the application"));
    }

private slots:
    void initTestCase()
    {
        if (!XDisplaySession::available() || !ProsodyServer::available() || !KeyringSession::available())
            QSKIP("Xvfb, trayer, prosody or gnome-keyring is not installed");
        // enter() ran during static initialization, before main(); its result is judged here,
        // where a skip is possible.
        if (!privateTrust)
            QSKIP("no private mount namespace (needs root)");
        QVERIFY(m_home.isValid());
        for (const char* folder : {"data/Halvoren", "config/Morvanta", "run"})
            QVERIFY(QDir(m_home.path()).mkpath(QString::fromLatin1(folder)));
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        // The certificate covers localhost, which is the XmppBosh host in the /config answer
        // below.
        QVERIFY2(m_authority.generate(m_certificates.path(), {QStringLiteral("halvoren.com"), QStringLiteral("localhost")}),
                 qPrintable(m_authority.errorString()));
        QString error;
        // The started programs inherit this process's mount namespace, so trust set here reaches
        // them without touching the machine's own store.
        QVERIFY2(PrivateTrustStore::trust({m_authority.caCertificatePem()}, &error), qPrintable(error));
        ProsodyServer::Options options;
        options.certificatePath = m_authority.serverCertificatePath();
        options.keyPath = m_authority.serverKeyPath();
        QVERIFY2(m_prosody.start(options), qPrintable(m_prosody.errorString()));
        // An @ can't stand in the local part of a Jabber ID, so it is escaped as \40, from its
        // hexadecimal code 40. The C++ literal needs the backslash twice.
        QVERIFY(m_prosody.registerUser(QStringLiteral("ann\\40example.com"), QString::fromUtf8(messagingPassword)));

        // The middle tier knows the account; its token is the messaging password, and its
        // environment sends the messaging client to the prosody above.
        m_routes.install(m_service.standIn);
        m_signIns.install(m_service.standIn);
        m_signIns.addAccount(login, password, login);
        m_signIns.setAccountToken(login, messagingPassword);
        // Set after Prosody has started, since its client and HTTPS ports go into the answer.
        m_routes.setAnswer("GET", "/config", 200,
                           "{\"XMPP\": \"127.0.0.1\", \"XmppBosh\": \"localhost\", \"XmppDefaultPort\": "
                               + QByteArray::number(m_prosody.clientPort()) + ", \"XmppFallbackPort\": "
                               + QByteArray::number(m_prosody.httpsPort()) + ", \"mtPingInterval\": -1}");
        QVERIFY(m_service.start(m_serviceFolder.path()));
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // Taken after start(), so the override matches the running service.
        config.write(m_service.engineConfig());
        config.close();

        QVERIFY2(m_keyring.start(), qPrintable(m_keyring.errorString()));
        QVERIFY2(m_display.start(true), qPrintable(m_display.errorString()));
    }

    void cleanupTestCase()
    {
        // The display and keyring go first and Prosody last; in between, the sign-ins are shut
        // down before the service that carries them.
        m_display.stop();
        m_keyring.stop();
        m_signIns.shutdown();
        if (m_service.s3)
            m_service.stop();
        m_prosody.stop();
    }

    void remembersPasswordSignsInAndComesOnline()
    {
        QVERIFY(writeSettings());
        // Stored before the program starts, because the automatic sign-in takes the password from
        // the keyring without asking.
        QVERIFY(StorePass::save(QStringLiteral("Halvoren"), QStringLiteral("password"), password));
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signing in automatically as " + login.toUtf8()),
                 output.right(3000).constData());
        // Online means the messaging server took the middle tier's token.
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signInSuccessful signed in as " + login.toUtf8()),
                 output.right(3000).constData());
        // Neither the user's password nor the messaging token may show up in what the program
        // printed on either channel.
        QVERIFY(!output.contains(password.toUtf8()));
        QVERIFY(!output.contains(messagingPassword));
        quit(*running, output);
    }

    void refusedSignInIsReported()
    {
        QVERIFY(writeSettings());
        QVERIFY(StorePass::save(QStringLiteral("Halvoren"), QStringLiteral("password"), QStringLiteral("not-the-password")));
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signing in automatically as " + login.toUtf8()),
                 output.right(3000).constData());
        // The service knows the account but with another password, so this is a refusal of the
        // password and not of an unknown user.
        QVERIFY2(TestProcess::waitForOutput(*running, output, "sign-in failed"), output.right(3000).constData());
        QVERIFY(!output.contains("signInSuccessful"));
        QVERIFY(!output.contains("not-the-password"));
        quit(*running, output);
    }

    // Password changes that the last run left unconfirmed: the keyring holds the newest password,
    // the one before it and, after more changes, the earlier ones. The start tries them newest
    // first, once each, and keeps only the one that signed in; when none does, it keeps them all.
    void unconfirmedChangeKeepsThePasswordThatSignsIn_data()
    {
        QTest::addColumn<QStringList>("stored"); // newest first
        QTest::addColumn<int>("signIns");        // 0: none signs in
        const QString never = QStringLiteral("never-made-password");
        const QString refused = QStringLiteral("refused-password");
        // The count is the place of the right password in the list: in second place it takes one
        // refusal and one success, so 2 sign-ins reach the service.
        QTest::newRow("the previous one of two") << QStringList{never, password} << 2;
        QTest::newRow("the middle one of three") << QStringList{never, password, refused} << 2;
        QTest::newRow("the oldest of three") << QStringList{never, refused, password} << 3;
        // Here all three are refused, so the test expects three attempts and an unchanged keyring.
        QTest::newRow("none of three") << QStringList{never, refused, QStringLiteral("older-password")} << 0;
    }
    void unconfirmedChangeKeepsThePasswordThatSignsIn()
    {
        QFETCH(QStringList, stored);
        QFETCH(int, signIns);
        const QString service = QStringLiteral("Halvoren");
        const QString earlierName = QStringLiteral("earlierPasswords");
        // Runs on leaving the function, also when a failed check returns early, so leftover
        // entries can't give the next row more passwords to try. The "password" entry stays, as
        // the next row and the upload test write it anew.
        const auto forget = qScopeGuard([&] {
            StorePass::remove(service, QStringLiteral("previousPassword"));
            StorePass::remove(service, earlierName);
        });
        // Reads the three entries in a fixed order, so one comparison covers the whole state; a
        // removed entry has to read as empty.
        const auto keyring = [&] {
            return QStringList{StorePass::read(service, QStringLiteral("password")),
                               StorePass::read(service, QStringLiteral("previousPassword")),
                               StorePass::read(service, earlierName)};
        };
        QVERIFY(writeSettings());
        QVERIFY(StorePass::save(service, QStringLiteral("password"), stored.at(0)));
        QVERIFY(StorePass::save(service, QStringLiteral("previousPassword"), stored.at(1)));
        // Passwords from the third on share one entry, a compact JSON array that is still newest
        // first. For the row {never, refused, password} it holds just the last one; with two
        // passwords the entry isn't written at all.
        if (stored.size() > 2)
            QVERIFY(StorePass::save(service, earlierName,
                                    QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(stored.mid(2)))
                                                          .toJson(QJsonDocument::Compact))));
        // The state that has to survive when no password signs in.
        const QStringList before = keyring();
        // The counter is shared by the tests and not reset, so the difference is what matters.
        const int signInsBefore = m_signIns.signInCount();
        auto running = startProgram();
        QByteArray output;
        const QByteArray outcome = signIns ? "signInSuccessful signed in as " + login.toUtf8() : "sign-in failed";
        QVERIFY2(TestProcess::waitForOutput(*running, output, outcome), output.right(3000).constData());
        // Equality rules out a repeated attempt as well as a missed one. For the oldest of three
        // the difference must be exactly 3; when signIns is 0, the length of the list is expected
        // instead, which is 3 as well.
        QCOMPARE(m_signIns.signInCount() - signInsBefore, signIns ? signIns : stored.size());
        // Refusals on the way to the right password must not be reported as a failed sign-in; the
        // line belongs to the row where the whole list is used up.
        QCOMPARE(output.contains("sign-in failed"), !signIns);
        for (const QString& kept : stored)
            QVERIFY(!output.contains(kept.toUtf8()));
        // The program has to end before the keyring is compared, as it could still change the
        // entries while running.
        quit(*running, output);
        const QStringList settled{password, QString(), QString()};
        // After a success the right password has moved into the "password" entry, even if it came
        // from the JSON array, and the other two entries are empty.
        QCOMPARE(keyring(), signIns ? settled : before);
    }

    // Links that other programs open, on the first start's command line or from later starts: a
    // sign-in link signs in with the token the service issued, and an upload link opens the send
    // view with the files that can be read (on the first start once signed in). The token never
    // reaches the log.
    void linksSignInAndOpenTheSendView_data()
    {
        QTest::addColumn<bool>("onCommandLine");
        QTest::newRow("first start") << true;
        QTest::newRow("later starts") << false;
    }
    void linksSignInAndOpenTheSendView()
    {
        QFETCH(bool, onCommandLine);
        QVERIFY(writeSettings(false));
        // The two rows get different tokens, so neither row can sign in with the token of the
        // other.
        const QString jwt = QStringLiteral("link-token-%1-9f27c4d1e0").arg(onCommandLine ? "first" : "later");
        m_signIns.addToken(jwt, login);
        const QString signIn = QStringLiteral("halvoren:downloadrequest?sourceId=src-1&jwt=") + jwt;
        // The space in the name has to survive the link: it travels percent-encoded and must come
        // out as a plain path in the log line checked below.
        const QString clip = m_home.filePath(QStringLiteral("clip one.mov"));
        QFile file(clip);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("frames");
        file.close();
        // This file is not created, so it is the unreadable one in the link.
        const QString missing = m_home.filePath(QStringLiteral("gone.mov"));
        QUrl upload;
        upload.setScheme(QStringLiteral("halvoren"));
        upload.setPath(QStringLiteral("uploadrequest"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("file"), clip);
        query.addQueryItem(QStringLiteral("file"), missing);
        query.addQueryItem(QStringLiteral("title"), QStringLiteral("Rushes"));
        upload.setQuery(query);
        const QString uploadLink = upload.toString(QUrl::FullyEncoded);

        auto running = startProgram(onCommandLine ? QStringList{signIn, uploadLink} : QStringList());
        QByteArray output;
        // The later starts must meet a running instance, otherwise one of them would become it.
        QVERIFY2(TestProcess::waitForOutput(*running, output, "starting the application"), output.right(3000).constData());
        if (!onCommandLine)
            QCOMPARE(startAgain({signIn}), 0);
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signInSuccessful signed in as " + login.toUtf8()),
                 output.right(3000).constData());
        // Sent once the sign-in has been seen. In the "first start" row both links were given at
        // once, so there the program itself has to hold the upload link back.
        if (!onCommandLine)
            QCOMPARE(startAgain({uploadLink}), 0);
        QVERIFY2(TestProcess::waitForOutput(*running, output, "UI::initiateSend"), output.right(3000).constData());
        QVERIFY(TestProcess::waitForOutput(*running, output, "\n"));
        const int sent = output.indexOf("UI::initiateSend");
        // Proves the order: the send view doesn't open before the sign-in.
        QVERIFY(sent > output.indexOf("signInSuccessful"));
        // Cuts out the rest of that one log line, so text elsewhere in the output can't satisfy
        // the checks on files and title.
        const QByteArray line = output.mid(sent).split('\n').first();
        // The closing bracket right after the clip shows that the missing file isn't in the list.
        QVERIFY2(line.contains("\"files\":[\"" + clip.toUtf8() + "\"]"), line.constData());
        QVERIFY2(line.contains("\"title\":\"Rushes\""), line.constData());
        QVERIFY(line.endsWith(" false"));
        QVERIFY(output.contains("left out, not readable: " + missing.toUtf8()));
        // The link names two files but may open the send view just once.
        QCOMPARE(output.count("UI::initiateSend"), 1);
        QVERIFY(!output.contains(jwt.toUtf8()));
        quit(*running, output);
    }

    // Quitting while a part hangs at the storage: the program ends within its quit deadline and
    // the bytes already sent stay in the history, the upload queued for the next start.
    void quitWhileAnUploadRunsKeepsItsProgress()
    {
        QVERIFY(writeSettings());
        QVERIFY(StorePass::save(QStringLiteral("Halvoren"), QStringLiteral("password"), password));
        // 6 MiB are 6291456 bytes; with the part size of 1048576 set below, that makes exactly six
        // parts.
        const qint64 size = 6 * 1024 * 1024;
        const QString source = m_home.filePath(QStringLiteral("rushes.bin"));
        QFile data(source);
        QVERIFY(data.open(QIODevice::WriteOnly));
        QVERIFY(data.write(QByteArray(int(size), 'r')) == size);
        data.close();
        const QString history = historyFolder() + QStringLiteral("/transfers");
        // remove() also fails when there is no file, which is accepted here. What counts is an
        // empty history, so that readUpload() can't pick up a row from elsewhere.
        QVERIFY(QFile::remove(history) || !QFile::exists(history));
        QVERIFY(storeQueuedUpload(source, size));

        // Six parts: two go up, every later one hangs until the stand-in lets it go.
        m_service.s3->setPartSize(1024 * 1024);
        // Two passing and four stalled parts cover all six: the bytes sent can rise above zero,
        // yet the upload can't finish before the quit.
        m_service.s3->addPartFault(S3Routes::PartFault::Pass, 0, 2);
        m_service.s3->addPartFault(S3Routes::PartFault::Stall, 0, 4);

        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signInSuccessful signed in as " + login.toUtf8()),
                 output.right(3000).constData());
        QString status;
        qlonglong sent = 0;
        QElapsedTimer waited;
        waited.start();
        // Polls the database for up to a minute and gives up early when the program ends.
        // waitForReadyRead() paces the loop at up to 200 ms a turn, and the output is gathered on
        // the way for the failure message and for quit().
        while (!(readUpload(history, status, sent) && status == QLatin1String("running") && sent > 0)
               && waited.elapsed() < 60000 && running->state() == QProcess::Running) {
            running->waitForReadyRead(200);
            output += running->readAll();
        }
        QVERIFY2(status == QLatin1String("running") && sent > 0, output.right(3000).constData());

        QElapsedTimer quitting;
        quitting.start();
        quit(*running, output);
        // quit() by itself would accept 60 seconds, so the tighter limit is measured here: 10
        // seconds and 5 more of slack, 15000 ms together.
        QVERIFY2(quitting.elapsed() < 10000 + 5000, qPrintable(QString::number(quitting.elapsed())));
        // Let go after the program has ended; released earlier, the hanging parts could complete
        // and the quit would no longer be tested against a stalled upload.
        m_service.s3->releaseStalls();

        qlonglong kept = 0;
        QVERIFY(readUpload(history, status, kept));
        QCOMPARE(status, QStringLiteral("queued"));
        // sent is a sample from before the quit, and more bytes may have been recorded since, so
        // the stored count may be larger but not smaller.
        QVERIFY(kept >= sent);
    }
};

// The QCoreApplication made here provides the event loop that QTest::qWait() runs in
// storeQueuedUpload; this process shows no windows of its own.
QTEST_GUILESS_MAIN(tst_ProgramSignIn)
#include "tst_ProgramSignIn.moc"
