/*
 * Exercises the table that maps the page's requests to operations of the engine, with fakes for
 * the engine and settings but a real bridge and events container. A request enters through
 * XhrBridge::request() with an id, and its answer leaves as responseReady, responseReadyString or
 * responseError carrying the same id. Pushes take another way: callbacks fired by the fake engine
 * land in a queue that each registered window fetches with getQueuedResponsePush(). The last test
 * leaves the table aside and follows engine events into the events container and the shell.
 */
#include "bridge/EventsContainer.h"
#include "bridge/FrontendRoutes.h"
#include "shell/ShellEnvironment.h"
#include "bridge/XhrBridge.h"
#include "tst_FrontendRoutes_Fakes.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The whole table over fakes of the engine, with the settings routes between the messaging and
// the events routes as the application registers them.
struct Routes {
    // The routes are set up with these neighbours by reference or pointer, so all of them live and
    // end together in one object.
    XhrBridge bridge;
    FakeEngine engine;
    FakeSettings settings;
    EventsContainer events;

    Routes()
    {
        FrontendRoutes::registerTypes();
        // One fake fills all three engine parameters, so a test can fire callbacks and inspect
        // calls in a single place.
        FrontendRoutes::addRoutes(bridge, &engine, &engine, events, &engine);
        // The signed-in user is supplied as a function, which stands here for a login with a fixed
        // id.
        FrontendRoutes::addSettingsRoutes(bridge, settings, [] { return QStringLiteral("me@halvoren"); });
    }
};

// Encodes a 4 by 4 picture of one colour. PNG is lossless, so a pixel decoded later can be
// compared with the colour exactly.
QByteArray pngBytes(QColor color)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// Each slot builds its own Routes, so queues, counters and fake state never leak between tests.
class tst_FrontendRoutes : public QObject {
    Q_OBJECT

private slots:
    void everyRouteReachesItsOperationAndAnswers_data()
    {
        // The operation is the name the fake reports in its answer, the parameters are what the
        // route cut out of the path, and the last column is the conflict flag of the reply.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("parameters");
        QTest::addColumn<bool>("conflict");

        QTest::newRow("GET /loggedInUser") << "GET" << "/loggedInUser" << "get" << QStringList() << false;
        // The only row that expects a conflict, which shows that the flag comes through from the
        // operation and is not fixed at false.
        QTest::newRow("PUT /loggedInUser") << "PUT" << "/loggedInUser" << "put" << QStringList() << true;
        QTest::newRow("GET /contacts") << "GET" << "/contacts" << "getContacts" << QStringList() << false;
        QTest::newRow("POST /contacts") << "POST" << "/contacts" << "postContact" << QStringList() << false;
        // Everything behind "/contacts/" forms one parameter, so a slash inside the id does not
        // split it.
        QTest::newRow("DELETE /contacts/a/b") << "DELETE" << "/contacts/a/b" << "deleteContact" << QStringList{"a/b"} << false;
        // The query part takes no share in matching the path and does not appear among the
        // parameters.
        QTest::newRow("GET /users") << "GET" << "/users?search=abc" << "getUsers" << QStringList() << false;
        // The escaped at sign must arrive with its backslash untouched, since it is part of the
        // id.
        QTest::newRow("GET /users/id") << "GET" << "/users/bob\\40x.com@halvoren" << "getUser"
                                       << QStringList{"bob\\40x.com@halvoren"} << false;
        QTest::newRow("GET /messages") << "GET" << "/messages" << "getMessages" << QStringList() << false;
        QTest::newRow("POST /messages/id") << "POST" << "/messages/bob@halvoren" << "postMessages"
                                           << QStringList{"bob@halvoren"} << false;
        QTest::newRow("GET /settings") << "GET" << "/settings" << "getSettings" << QStringList() << false;
        QTest::newRow("GET /downloads") << "GET" << "/downloads" << "getDownloads" << QStringList() << false;
        QTest::newRow("PUT /downloads/12") << "PUT" << "/downloads/12" << "putDownload" << QStringList{"12"} << false;
        QTest::newRow("DELETE /downloads/12") << "DELETE" << "/downloads/12" << "deleteDownload" << QStringList{"12"} << false;
        QTest::newRow("GET /uploads") << "GET" << "/uploads" << "getUploads" << QStringList() << false;
        QTest::newRow("POST /uploads") << "POST" << "/uploads" << "postUploads" << QStringList() << false;
        QTest::newRow("PUT /uploads/3") << "PUT" << "/uploads/3" << "putUpload" << QStringList{"3"} << false;
        QTest::newRow("DELETE /uploads/3") << "DELETE" << "/uploads/3" << "deleteUpload" << QStringList{"3"} << false;
    }

    void everyRouteReachesItsOperationAndAnswers()
    {
        QFETCH(QString, method);
        QFETCH(QString, url);
        QFETCH(QString, operation);
        QFETCH(QStringList, parameters);
        QFETCH(bool, conflict);

        Routes routes;
        QSignalSpy replies(&routes.bridge, &XhrBridge::responseReady);
        // The return value says that a route took the request. The fake answers within the call,
        // so the reply can be read at once.
        QVERIFY(routes.bridge.request(42, url, method, {{QStringLiteral("k"), 1}}));
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().at(0).toInt(), 42);
        const QVariantMap body = replies.first().at(1).toMap();
        QCOMPARE(body.value(QStringLiteral("operation")).toString(), operation);
        // Parameters are compared when the fake's answer includes them; otherwise the operation
        // name identifies the route.
        if (body.contains(QStringLiteral("parameters")))
            QCOMPARE(body.value(QStringLiteral("parameters")).toStringList(), parameters);
        QCOMPARE(replies.first().at(2).toBool(), conflict);
    }

    void settingsPutCarriesTheSignedInUserAndPushes()
    {
        Routes routes;
        routes.bridge.registerWindow(QStringLiteral("main"));
        QSignalSpy replies(&routes.bridge, &XhrBridge::responseReady);
        QVERIFY(routes.bridge.request(1, QStringLiteral("/settings"), QStringLiteral("PUT"), {{QStringLiteral("settings"), 1}}));
        // The request does not name a user, so this value can only come from the function given to
        // addSettingsRoutes().
        QCOMPARE(replies.first().at(1).toMap().value(QStringLiteral("user")).toString(), QStringLiteral("me@halvoren"));
        // Besides the answer, a PUT of the settings queues a push, which lets windows learn of the
        // change.
        QVERIFY(routes.bridge.getQueuedResponsePush(QStringLiteral("main")).contains(QStringLiteral("settings")));
    }

    void enginePushesReachTheQueue()
    {
        Routes routes;
        // The window is registered before anything fires, so that there is a queue to receive the
        // pushes.
        routes.bridge.registerWindow(QStringLiteral("main"));
        routes.engine.transfersPushCallbacks.fire({{QStringLiteral("uploads/1"), 1}});
        routes.engine.contactsPushCallbacks.fire({{QStringLiteral("contacts"), 2}});
        routes.engine.messagesPushCallbacks.fire({{QStringLiteral("messages/bob"), 3}});
        routes.engine.usersPushCallbacks.fire({{QStringLiteral("users"), 4}});
        routes.engine.pushCallbacks.fire({{QStringLiteral("loggedInUser"), 5}});
        // One fetch returns all five pushes merged into one map. QVariantMap sorts its keys, so
        // the expected list is alphabetical and not in the order of firing.
        QCOMPARE(routes.bridge.getQueuedResponsePush(QStringLiteral("main")).keys(),
                 (QStringList{"contacts", "loggedInUser", "messages/bob", "uploads/1", "users"}));
    }

    // The signed-in user's map reaches the page without the password, in answers and pushes.
    void signedInUserReachesThePageWithoutItsPassword()
    {
        Routes routes;
        routes.bridge.registerWindow(QStringLiteral("main"));
        QSignalSpy replies(&routes.bridge, &XhrBridge::responseReady);
        const QVariantMap user{{QStringLiteral("loggedInUser"),
                                QVariantMap{{QStringLiteral("password"), QStringLiteral("s3cret")},
                                            {QStringLiteral("firstName"), QStringLiteral("Ann")}}}};
        // The callbacks are fired directly, without a request, to cover the three ways the user's
        // map travels: the answer to a GET, the answer to a PUT and a push.
        routes.engine.getReadyCallbacks.fire(1, user, false);
        routes.engine.putReadyCallbacks.fire(2, user, true);
        routes.engine.pushCallbacks.fire(user);
        QCOMPARE(replies.size(), 2);
        QVariantList seen{replies.at(0).at(1), replies.at(1).at(1),
                          routes.bridge.getQueuedResponsePush(QStringLiteral("main"))};
        for (const QVariant& body : seen) {
            const QVariantMap shown = body.toMap().value(QStringLiteral("loggedInUser")).toMap();
            // The first name proves that the user's map arrived at all; without it, a missing map
            // would pass the password check too.
            QCOMPARE(shown.value(QStringLiteral("firstName")).toString(), QStringLiteral("Ann"));
            QVERIFY(!shown.contains(QStringLiteral("password")));
        }
        // Taking the password out must not lose the conflict flag of the PUT answer.
        QCOMPARE(replies.at(1).at(2).toBool(), true);
    }

    void eventsRoutesServeTheContainer()
    {
        Routes routes;
        routes.bridge.registerWindow(QStringLiteral("main"));
        // Gives bob a record at version 0, the version the PUT below names.
        routes.events.contactsChanged({QStringLiteral("bob@halvoren.com")});
        QSignalSpy replies(&routes.bridge, &XhrBridge::responseReady);
        QSignalSpy errors(&routes.bridge, &XhrBridge::responseError);
        QVERIFY(routes.bridge.request(1, QStringLiteral("/events"), QStringLiteral("GET"), {}));
        QVERIFY(replies.last().at(1).toMap().value(QStringLiteral("events")).toMap().contains(QStringLiteral("bob@halvoren.com")));
        const QVariantMap put{{QStringLiteral("events/bob@halvoren.com"),
                               QVariantMap{{QStringLiteral("_"), QVariantMap{{QStringLiteral("version"), 0}}},
                                           {QStringLiteral("chatEventsCounter"), 0}}}};
        QVERIFY(routes.bridge.request(2, QStringLiteral("/events/bob@halvoren.com"), QStringLiteral("PUT"), put));
        QCOMPARE(replies.last().at(0).toInt(), 2);
        // Same body, but the path names alice, who is not in the roster. The container's failure
        // has to come out of the bridge as an error with its status.
        QVERIFY(routes.bridge.request(3, QStringLiteral("/events/alice@halvoren.com"), QStringLiteral("PUT"), put));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(1).toInt(), 404);
        QVERIFY(routes.bridge.getQueuedResponsePush(QStringLiteral("main")).contains(QStringLiteral("events")));
    }

    void unknownTransferAnswersNotFound()
    {
        Routes routes;
        // Makes the fake reject transfers it does not know, so the test covers how the routes turn
        // that into an error answer.
        routes.engine.throwOnUnknown = true;
        QSignalSpy errors(&routes.bridge, &XhrBridge::responseError);
        QSignalSpy replies(&routes.bridge, &XhrBridge::responseReady);
        const QStringList requests{"DELETE /uploads/9", "DELETE /downloads/9", "PUT /uploads/9", "PUT /downloads/9"};
        // Ids start at 5 to differ from the index: "PUT /uploads/9" at index 2 is sent as request
        // 7.
        for (int id = 0; id < requests.size(); ++id) {
            const QStringList request = requests.at(id).split(' ');
            // Still true although the operation fails, because the route exists; the failure
            // arrives only as responseError.
            QVERIFY(routes.bridge.request(id + 5, request.at(1), request.at(0), {}));
        }
        QCOMPARE(replies.size(), 0);
        QCOMPARE(errors.size(), requests.size());
        for (int id = 0; id < requests.size(); ++id) {
            // Each error carries the id of its own request, in the order the requests were made.
            QCOMPARE(errors.at(id).at(0).toInt(), id + 5);
            QCOMPARE(errors.at(id).at(1).toInt(), 404);
            QCOMPARE(errors.at(id).at(2).toString(), QStringLiteral("No transfer 9"));
        }
    }

    void imagesComeFromTheirFolderOnly_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("status");
        QTest::newRow("icon") << "/images/contacts.svg" << 200;
        QTest::newRow("missing") << "/images/none.svg" << 404;
        // The three climbing rows spell the same step out of the folder differently: plainly, with
        // %2E for each dot, and with backslashes. They get the same 404 as a missing picture, so
        // the answer does not reveal whether the target exists.
        QTest::newRow("climbing") << "/images/../secret/outside.txt" << 404;
        QTest::newRow("encoded climbing") << "/images/%2E%2E/secret/outside.txt" << 404;
        QTest::newRow("backslash climbing") << "/images/..\\secret\\outside.txt" << 404;
    }

    void imagesComeFromTheirFolderOnly()
    {
        QFETCH(QString, url);
        QFETCH(int, status);
        Routes routes;
        QSignalSpy texts(&routes.bridge, &XhrBridge::responseReadyString);
        QSignalSpy errors(&routes.bridge, &XhrBridge::responseError);
        routes.bridge.request(8, url, QStringLiteral("GET"), {});
        // Exactly one answer is allowed, on either signal; text and error together would fail as
        // much as silence.
        QCOMPARE(texts.size() + errors.size(), 1);
        if (status == 200) {
            // The expected text is read from the resource itself, so the icon can be redrawn
            // without touching the test. It arrives through responseReadyString, not as a map.
            QFile file(QStringLiteral(":/images/contacts.svg"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(texts.first().at(1).toString(), QString::fromUtf8(file.readAll()));
            QCOMPARE(texts.first().at(2).toBool(), false);
        } else {
            QCOMPARE(errors.first().at(1).toInt(), status);
        }
    }

    void engineEventsFeedEventsAndShell()
    {
        Routes routes;
        ShellEnvironment shell(nullptr, nullptr);
        // The single fake plays all three sources of events; the container and the shell are the
        // receivers.
        FrontendRoutes::connectEngineEvents(&routes.engine, &routes.engine, &routes.engine, routes.events, shell);
        QSignalSpy pushes(&routes.events, &EventsContainer::eventsPush);

        // The roster has to come first, otherwise the container would drop the message and the
        // download that follow.
        routes.engine.contactsChangedCallbacks.fire({QStringLiteral("bob")});
        routes.engine.notifyMessageCallbacks.fire(QStringLiteral("bob"), QStringLiteral("hi"));
        routes.engine.downloadAwaitingAcceptanceCallbacks.fire(QStringLiteral("bob"));
        // Every push holds the full records, so the last one shows both effects: the message
        // raised the chat counter and the waiting download the transfers counter.
        const QVariantMap bob = pushes.last().first().toMap().value(QStringLiteral("events")).toMap().value("bob").toMap();
        QCOMPARE(bob.value(QStringLiteral("chatEventsCounter")).toInt(), 1);
        QCOMPARE(bob.value(QStringLiteral("transfersEventsCounter")).toInt(), 1);

        QSignalSpy diskSpace(&shell, &ShellEnvironment::notEnoughDiskSpace);
        routes.engine.notEnoughDiskSpaceCallbacks.fire(100, 10);
        QCOMPARE(diskSpace.size(), 1);

        QSignalSpy avatars(&shell, &ShellEnvironment::avatarAvailable);
        routes.engine.avatarAvailableCallbacks.fire(QStringLiteral("bob"), pngBytes(Qt::red));
        QCOMPARE(avatars.size(), 1);
        // The engine delivers raw PNG bytes, while the page needs something it can use as an image
        // source, so they are passed on as a data URL.
        QVERIFY(avatars.first().at(1).toString().startsWith(QStringLiteral("data:image/png;base64,")));

        // The opposite direction: a data URL from the page reaches the engine as image bytes. Blue
        // differs from the red sent before, so an echo of the earlier avatar would not pass.
        shell.jsSetAvatar(ShellEnvironment::imageDataUrl(QImage::fromData(pngBytes(Qt::blue))));
        QCOMPARE(QImage::fromData(routes.engine.storedAvatar).pixelColor(1, 1), QColor(Qt::blue));
        shell.jsClearAvatar();
        QVERIFY(routes.engine.avatarCleared);

        // The id is set first because the clearing callback below names no user and applies to
        // whoever is signed in.
        shell.setLoggedInUserId(QStringLiteral("me"));
        routes.engine.avatarAvailableCallbacks.fire(shell.loggedInUserId(), pngBytes(Qt::green));
        // Confirms that the avatar was kept, so that the null image at the end proves a removal.
        QVERIFY(!shell.avatarImage(shell.loggedInUserId()).isNull());
        QSignalSpy cleared(&shell, &ShellEnvironment::loggedInUserAvatarCleared);
        routes.engine.avatarClearedCallbacks.fire();
        QCOMPARE(cleared.size(), 1);
        QVERIFY(shell.avatarImage(shell.loggedInUserId()).isNull());
    }
};

QTEST_MAIN(tst_FrontendRoutes)
#include "tst_FrontendRoutes.moc"
