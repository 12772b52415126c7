#include "XmppRig.h"

#include "../../tst_Session_Doubles.h"
#include "FakeLoggedInUser.h"
#include "FakeSessionConfig.h"
#include "FrozenPath.h"
#include "HotJournal.h"
#include "LoggedInUserInterface.h"
#include "SessionParts.h"
#include "SignInRoutes.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransfersContainer.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "Xhr/People/ChatHistory.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "utils/PathUtils.h"
#include "shipworks_session_impl.h"

using namespace xmpprig;

namespace {
const bool privateTrustStore = PrivateTrustStore::enter();

const QString login = QStringLiteral("alice@example.com");
const QString password = QStringLiteral("secret-pw");

} // namespace

// The session with the engine's own messaging client: it signs in through the middle tier's
// token, goes online on prosody, and after losing the server comes back by itself.
class tst_XMPPSession : public QObject {
    Q_OBJECT
private:
    Server m_server;
    mtfixture::MiddleTierFixture m_fixture;
    SignInRoutes m_signIn;
    mtfixture::StandInEngine m_engine;
    FakeSessionConfig m_config;
    QStringList m_events;
    int m_takeOvers = 0;

    // Signs the session in as the shell does (the typed name is the user id until the middle
    // tier answers) and waits until it is online.
    static void signIn(shipworks_session& session, const QString& login, const QString& password)
    {
        LoggedInUserInterface* user = session.loggedInUser();
        user->setLogin(login);
        user->setUsername(login);
        user->setPassword(password);
        user->setAuthSource(QStringLiteral("src-1"));
        QSignalSpy online(&session, &shipworks_session::online);
        session.authenticate(QString());
        QTRY_COMPARE_WITH_TIMEOUT(online.count(), 1, waitMs);
        QCOMPARE(online.last().at(0).toBool(), true);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY(m_fixture.start());
        m_signIn.install(*m_fixture.standIn);
        QVERIFY(m_server.start());
        QVERIFY(trust({&m_server}));
        // Every token the middle tier hands out becomes the XMPP password, as the service does.
        ProsodyServer* prosody = &m_server.prosody;
        m_signIn.setTokenListener([prosody](const QString& userId, const QByteArray& token) {
            if (!prosody->registerUser(escapedUserPart(userId), QString::fromUtf8(token)))
                qWarning() << "the messaging account was not registered";
        });
        m_signIn.addAccount(login, password, login);
    }

    void cleanupTestCase()
    {
        m_signIn.shutdown();
        m_fixture.stop();
    }

    void signsInLosesTheServerAndComesBack()
    {
        const QByteArray config = ", \"XMPP\": \"127.0.0.1\", \"XmppDefaultPort\": "
            + QByteArray::number(m_server.prosody.clientPort()) + ", \"XmppFallbackPort\": "
            + QByteArray::number(ProsodyServer::freePort());
        QVERIFY(m_engine.create(m_fixture.standIn->httpUrl(), QStringLiteral("live"), config));

        SessionParts parts = SessionParts::standard();
        FakeLoggedInUser* user = nullptr;
        FakeTransfers* transfers = nullptr;
        parts.makeUser = [&user] {
            SessionParts::User made;
            user = new FakeLoggedInUser();
            made.user.reset(user);
            return made;
        };
        parts.makeTransfers = [this, &transfers](TransfersContainerHelper*, QNetworkAccessManager*, QObject* parent) {
            return transfers = new FakeTransfers(m_events, parent);
        };
        auto* session = static_cast<shipworks_session_impl*>(
            static_cast<shipworks_impl*>(m_engine.get())->createSession(&m_config, parts));
        QVERIFY(session);
        user->loginName = login;
        user->userName = login;
        user->secret = password;
        user->source = QStringLiteral("src-1");
        session->setPingPeriod(200);
        QSignalSpy online(session, &shipworks_session::online);

        session->authenticate(QString());
        QTRY_COMPARE_WITH_TIMEOUT(online.count(), 1, waitMs);
        QVERIFY2(online.last().at(0).toBool(),
                 qPrintable(QStringLiteral("not online, error %1; prosody's log:\n%2")
                                .arg(shipworks_session::errorName(
                                    qvariant_cast<shipworks_session::Error>(online.last().at(1))))
                                .arg(m_server.prosody.log())));

        m_server.prosody.stop(false);
        // With pings 200 ms apart, a loaded machine may see the loss and a failed attempt to come
        // back before the count is read: every report from the loss on says offline.
        QTRY_VERIFY_WITH_TIMEOUT(online.count() >= 2, waitMs);
        for (int i = 1; i < online.count(); ++i)
            QCOMPARE(online.at(i).at(0).toBool(), false);
        QVERIFY(m_server.prosody.start());
        // Attempts made while the server was still starting may each report offline first.
        QTRY_VERIFY_WITH_TIMEOUT(online.count() >= 3 && online.last().at(0).toBool(), waitMs);

        QSignalSpy finished(session, &shipworks_session::logOutFinished);
        session->logOut(true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, waitMs);
        delete session;
    }

    // The engine's own session, as the program gets it: the real signed-in user fills in from
    // the middle tier and the messaging server, and is reset at sign-out.
    void engineSessionSignsInAndOut()
    {
        const QByteArray config = ", \"XMPP\": \"127.0.0.1\", \"XmppDefaultPort\": "
            + QByteArray::number(m_server.prosody.clientPort()) + ", \"XmppFallbackPort\": "
            + QByteArray::number(ProsodyServer::freePort());
        QVERIFY(m_engine.create(m_fixture.standIn->httpUrl(), QStringLiteral("live"), config));
        // A download of an earlier run, in the user's history.
        QString storedId;
        {
            TransfersHistory history;
            QVERIFY(history.open(m_engine.data->path(), jidOf(login)));
            Download stored(nullptr);
            stored.setUniqueID(QUuid::createUuid());
            stored.changeStatus(TransferStatus(TransferStatus::Paused));
            QVERIFY(HVDjangoModelProxy::save(&stored));
            storedId = stored.uniqueIDText();
            history.close();
        }
        std::unique_ptr<shipworks_session> session(m_engine->createSession(&m_config));
        QVERIFY(session);
        auto* transfers = dynamic_cast<TransfersContainer*>(session->transfers());
        QVERIFY(transfers);
        QList<QVariantMap> transferPushes;
        transfers->transfersPushCallbacks.append([&transferPushes](QVariantMap push) { transferPushes << push; });
        LoggedInUserInterface* user = session->loggedInUser();
        QVERIFY(user);
        QVERIFY(session->xmpp());
        QList<QVariantMap> pushes;
        user->pushCallbacks.append([&pushes](QVariantMap push) { pushes << push; });
        QList<QVariantMap> contacts;
        session->xmpp()->contactsPushCallbacks.append([&contacts](QVariantMap push) { contacts << push; });
        signIn(*session, login, password);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(user->online());
        QCOMPARE(user->username(), login);
        QCOMPARE(user->jabberId(), jidOf(login));
        // The messaging sign-in names the user, and the roster answer reaches the page's list.
        QTRY_VERIFY_WITH_TIMEOUT(!pushes.isEmpty()
                                     && pushes.last().value("loggedInUser").toMap().value("nickName") == login,
                                 waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!contacts.isEmpty(), waitMs);
        // Online, the container has loaded the user's history.
        QTRY_COMPARE_WITH_TIMEOUT(transfers->downloads().keys(), QStringList{storedId}, waitMs);

        QSignalSpy finished(session.get(), &shipworks_session::logOutFinished);
        session->logOut(true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, waitMs);
        // Signed out, the page's lists are emptied.
        QVERIFY(transfers->downloads().isEmpty());
        QVERIFY(transferPushes.contains(QVariantMap{{"uploads", QVariantMap()}, {"downloads", QVariantMap()}}));
        QVERIFY(!user->online());
        QVERIFY(user->username().isEmpty());
        QVERIFY(user->password().isEmpty());
        QCOMPARE(user->login(), login);
    }

    // Earlier versions kept the transfers and chats of a user whose address holds an apostrophe
    // under the id they wrote for her (only "@" escaped). Once she has signed in, they are hers:
    // in her folder of today, with nothing left in the earlier one.
    void dataKeptUnderTheOldFormIsFound()
    {
        const QString ohara = QStringLiteral("o'hara@example.com");
        m_signIn.addAccount(ohara, password, ohara);
        const QByteArray config = ", \"XMPP\": \"127.0.0.1\", \"XmppDefaultPort\": "
            + QByteArray::number(m_server.prosody.clientPort()) + ", \"XmppFallbackPort\": "
            + QByteArray::number(ProsodyServer::freePort());
        QVERIFY(m_engine.create(m_fixture.standIn->httpUrl(), QStringLiteral("live"), config));
        const QString own = jidOf(ohara);
        const QString earlierFolder = historyDirPath(m_engine.data->path(), oldFormJabberID(own));
        const QString chatFile = ChatHistory::fileNameFor(normalizedJabberID(jidOf(alice)));
        QVERIFY(earlierFolder != historyDirPath(m_engine.data->path(), own));
        QStringList kept;
        {
            QVERIFY(QDir().mkpath(earlierFolder));
            TransfersHistory history;
            QVERIFY(history.openFile(earlierFolder + "/transfers"));
            for (int i = 0; i < 3; ++i) {
                Upload stored(nullptr);
                stored.setUniqueID(QUuid::createUuid());
                stored.setName(QStringLiteral("kept %1").arg(i));
                stored.setRecipients({{jidOf(bob), QVariantMap()}});
                stored.changeStatus(TransferStatus(TransferStatus::Complete));
                QVERIFY(HVDjangoModelProxy::save(&stored));
                kept << stored.uniqueIDText();
            }
            history.close();
            ChatHistory chat(earlierFolder + "/" + chatFile);
            chat.addItem(QDateTime::currentDateTimeUtc(), true, QStringLiteral("kept before"));
        }
        std::unique_ptr<shipworks_session> session(m_engine->createSession(&m_config));
        QVERIFY(session);
        auto* transfers = dynamic_cast<TransfersContainer*>(session->transfers());
        QVERIFY(transfers);
        LoggedInUserInterface* user = session->loggedInUser();
        signIn(*session, ohara, password);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(user->jabberId(), own);
        std::sort(kept.begin(), kept.end());
        QTRY_VERIFY_WITH_TIMEOUT(!transfers->uploads().isEmpty(), waitMs);
        QStringList found = transfers->uploads().keys();
        std::sort(found.begin(), found.end());
        QCOMPARE(found, kept);
        ChatHistory chat(historyDirPath(m_engine.data->path(), own) + "/" + chatFile);
        chat.load();
        QCOMPARE(chat.size(), 1);
        QVERIFY2(!QFileInfo::exists(earlierFolder),
                 qPrintable(QDir(earlierFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(", ")));

        QSignalSpy finished(session.get(), &shipworks_session::logOutFinished);
        session->logOut(true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, waitMs);
    }

    // Earlier versions kept her data under the old form of her id, and a version that did not look
    // there kept more under today's: both folders hold a transfer history and a chat with alice.
    // Signed in, she has every transfer and every chat record of both once, whatever a crash or an
    // earlier start left: a journal beside the earlier history, a chat file taken in before
    // without being removed, or an earlier folder that cannot be emptied, in which case both stay
    // as they were until a sign-in that can finish.
    void bothFoldersAreTakenOverWhole_data()
    {
        QTest::addColumn<bool>("hotJournal");
        QTest::addColumn<bool>("chatTakenInBefore");
        QTest::addColumn<bool>("frozen");
        QTest::newRow("a journal a crash left beside the earlier history") << true << false << false;
        QTest::newRow("a chat file taken in before") << false << true << false;
        QTest::newRow("an earlier folder that cannot be emptied") << false << true << true;
    }
    void bothFoldersAreTakenOverWhole()
    {
        QFETCH(bool, hotJournal);
        QFETCH(bool, chatTakenInBefore);
        QFETCH(bool, frozen);
        const QString userId = QStringLiteral("o'hara%1@example.com").arg(++m_takeOvers);
        m_signIn.addAccount(userId, password, userId);
        const QByteArray config = ", \"XMPP\": \"127.0.0.1\", \"XmppDefaultPort\": "
            + QByteArray::number(m_server.prosody.clientPort()) + ", \"XmppFallbackPort\": "
            + QByteArray::number(ProsodyServer::freePort());
        QVERIFY(m_engine.create(m_fixture.standIn->httpUrl(), QStringLiteral("live"), config));
        const QString own = jidOf(userId);
        const QString earlierFolder = historyDirPath(m_engine.data->path(), oldFormJabberID(own));
        const QString folder = historyDirPath(m_engine.data->path(), own);
        QVERIFY(earlierFolder != folder);
        QVERIFY(QDir().mkpath(earlierFolder) && QDir().mkpath(folder));

        // Transfers: three earlier, four of today's, one of them in both.
        const QString shared = QUuid::createUuid().toString();
        const auto store = [](const QString& path, const QList<QPair<QString, QString>>& uploads) {
            TransfersHistory history;
            if (!history.openFile(path))
                return false;
            bool saved = true;
            for (const auto& entry : uploads) {
                Upload stored(nullptr);
                stored.setUniqueID(QUuid(entry.first));
                stored.setName(entry.second);
                stored.setRecipients({{jidOf(bob), QVariantMap()}});
                stored.changeStatus(TransferStatus(TransferStatus::Complete));
                saved = saved && HVDjangoModelProxy::save(&stored);
            }
            history.close();
            return saved;
        };
        QVERIFY(store(earlierFolder + "/transfers",
                      {{QUuid::createUuid().toString(), "before 1"}, {QUuid::createUuid().toString(), "before 2"},
                       {shared, "both"}}));
        QVERIFY(store(folder + "/transfers",
                      {{shared, "both"}, {QUuid::createUuid().toString(), "since 1"},
                       {QUuid::createUuid().toString(), "since 2"}, {QUuid::createUuid().toString(), "since 3"}}));
        if (hotJournal)
            QVERIFY(leaveAHotJournal(earlierFolder + "/transfers",
                                     {"UPDATE upload SET name = 'changed ' || name", "UPDATE dbversion SET build = 'x'"}));

        // A chat with alice in both, one record in both; or all of the earlier one taken in before.
        const QString chatFile = ChatHistory::fileNameFor(normalizedJabberID(jidOf(alice)));
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        {
            ChatHistory earlier(earlierFolder + "/" + chatFile);
            earlier.addItem(t, true, QStringLiteral("chat before"));
            earlier.addItem(t.addSecs(60), false, QStringLiteral("chat in both"));
            ChatHistory today(folder + "/" + chatFile);
            if (chatTakenInBefore)
                today.addItem(t, true, QStringLiteral("chat before"));
            today.addItem(t.addSecs(60), false, QStringLiteral("chat in both"));
            today.addItem(t.addSecs(120), true, QStringLiteral("chat since"));
        }
        const auto bytesOf = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QStringList entries = QDir(earlierFolder).entryList(QDir::Files, QDir::Name);
        QMap<QString, QByteArray> kept;
        for (const QString& entry : entries)
            kept.insert(entry, bytesOf(earlierFolder + "/" + entry));
        const QByteArray todaysChat = bytesOf(folder + "/" + chatFile);
        const auto chatTexts = [&] {
            ChatHistory chat(folder + "/" + chatFile);
            chat.load();
            QStringList texts;
            for (const QVariant& item : chat.response())
                texts << item.toMap().value("text").toString();
            texts.sort();
            return texts;
        };

        std::unique_ptr<FrozenPath> hold(frozen ? new FrozenPath(earlierFolder) : nullptr);
        if (hold)
            QVERIFY(hold->isFrozen());
        const QStringList everyUpload{"before 1", "before 2", "both", "since 1", "since 2", "since 3"};
        const QStringList everyText{"chat before", "chat in both", "chat since"};
        for (int start = 0; start < 2; ++start) {
            std::unique_ptr<shipworks_session> session(m_engine->createSession(&m_config));
            QVERIFY(session);
            auto* transfers = dynamic_cast<TransfersContainer*>(session->transfers());
            QVERIFY(transfers);
            signIn(*session, userId, password);
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY_WITH_TIMEOUT(!transfers->uploads().isEmpty(), waitMs);
            QStringList names;
            for (const QPointer<Transfer>& upload : transfers->uploads())
                names << upload->name();
            names.sort();
            if (hold) {
                QCOMPARE(names, (QStringList{"both", "since 1", "since 2", "since 3"}));
                QTRY_COMPARE_WITH_TIMEOUT(bytesOf(folder + "/" + chatFile), todaysChat, waitMs);
                for (const QString& entry : entries)
                    QCOMPARE(bytesOf(earlierFolder + "/" + entry), kept.value(entry));
                QCOMPARE(QDir(earlierFolder).entryList(QDir::Files, QDir::Name), entries);
            } else {
                QCOMPARE(names, everyUpload);
                QTRY_COMPARE_WITH_TIMEOUT(chatTexts(), everyText, waitMs);
                QVERIFY2(!QFileInfo::exists(earlierFolder),
                         qPrintable(QDir(earlierFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(", ")));
                QCOMPARE(QDir(folder).entryList({"transfers*"}, QDir::Files), QStringList{"transfers"});
            }
            QSignalSpy finished(session.get(), &shipworks_session::logOutFinished);
            session->logOut(true);
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, waitMs);
            // Signing in again finds the same; a folder let go of is taken over then.
            hold.reset();
        }
    }
};

QTEST_GUILESS_MAIN(tst_XMPPSession)
#include "../../moc_tst_Session_Doubles.cpp"
#include "tst_XMPPSession.moc"
