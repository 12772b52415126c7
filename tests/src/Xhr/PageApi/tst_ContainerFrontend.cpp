#include "Networking/XMPP/PeerDownloadRequest.h"
#include "TransferStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/Upload.h"

#include <QPointer>
#include <QSignalSpy>

#include <stdexcept>

using namespace containertest;

namespace {

const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));

// Every reply of the page's routes, in order, with the list it came on.
struct PageReplies {
    struct Reply {
        QString list;
        int id;
        QVariantMap body;
        // Set for a stale version, for a refused restart and for a POST of which nothing was
        // taken. It stays false when a refused entry is reported beside one that was taken, so a
        // test must look at "_error" as well.
        bool conflict;
    };
    QList<Reply> replies;
    // Kept apart from the replies because the two overlap by rule: the late answer of a POST is
    // also pushed, while a change that answers a waiting PUT is not.
    QList<QVariantMap> pushes;

    // The callbacks keep a raw pointer to this recorder, so it has to stay at its address for as
    // long as the container can call back. That is why init() assigns an empty recorder in place
    // and attaches it afterwards, and why tests clear the lists instead of replacing the object.
    void attach(TransferContainerInterface& c)
    {
        const auto add = [this](CallbackList<int, QVariantMap, bool>& list, const QString& name) {
            // The name is captured by value: it is a temporary made from the literal at the call
            // and is gone before the first reply comes.
            list.append([this, name](int id, QVariantMap body, bool conflict) { replies.append({name, id, body, conflict}); });
        };
        add(c.getDownloadsReadyCallbacks, "getDownloads");
        add(c.putDownloadReadyCallbacks, "putDownload");
        add(c.deleteDownloadReadyCallbacks, "deleteDownload");
        add(c.getUploadsReadyCallbacks, "getUploads");
        add(c.postUploadsReadyCallbacks, "postUploads");
        add(c.putUploadReadyCallbacks, "putUpload");
        add(c.deleteUploadReadyCallbacks, "deleteUpload");
        c.transfersPushCallbacks.append([this](QVariantMap body) { pushes.append(body); });
    }
    // Gives copies in order of arrival, so a reply taken from here survives a later clearing of
    // the recorder. The result may be empty; callers wait for an entry before they use first() or
    // last().
    QList<Reply> on(const QString& list) const
    {
        QList<Reply> found;
        for (const Reply& reply : replies) {
            if (reply.list == list)
                found.append(reply);
        }
        return found;
    }
};

class AcceptingConfig : public Config {
public:
    // Off unless a test turns it on, so a requested download stays pending and does not start by
    // itself.
    bool autoAccept = false;
    bool autoAcceptTransfers() override { return autoAccept; }
};

// Gives the container a config that the test can switch and a metadata source that remembers what
// it was asked. Both are plain members, so a test changes or reads them directly while the
// container is using the helper.
class AcceptingHelper : public Helper {
public:
    AcceptingConfig accepting;
    QStringList metadataAsked;
    shipworks_session_config* config() override { return &accepting; }
    // The fixed answer saves the need for real media files; what counts is the recorded path,
    // whose order postedMetadataForStorageUploads() compares.
    QJsonObject fileMetadata(const QString& path) override
    {
        metadataAsked << path;
        return QJsonObject{{"duration", 3}};
    }
};

} // namespace

class tst_ContainerFrontend : public QObject {
    Q_OBJECT

private:
    // Declared first and so destroyed last: the folder is removed only after the members that work
    // on files in it are gone.
    QTemporaryDir m_folder;
    TransferStandIn m_standIn;
    Engine m_engine;
    std::unique_ptr<AcceptingHelper> m_helper;
    // Works on the raw pointer of m_helper, so it is declared after it and has to be destroyed
    // before it, in cleanup() as well as in the destructor.
    std::unique_ptr<TransfersContainer> m_container;
    PageReplies m_page;
    int m_serial = 0;

    // A failed write gives a null string and does not end the test by itself. The send folder is
    // common to the whole run, so the same name in two tests means the same file.
    QString writeLocal(const QString& name, const QByteArray& content)
    {
        const QString path = m_folder.filePath("send/" + name);
        return transfertest::writeFile(path, content) ? path : QString();
    }

    // Builds one entry as the page posts it, with the files keyed by their full path. The size is
    // read from disk, so a file has to be written before this is called; for a missing one
    // QFileInfo gives 0. An empty list of paths gives an entry without files, which
    // offerTooLargeForOneMessage() fills with its own map.
    static QVariantMap uploadOf(const QStringList& paths, const QString& status, const QString& recipient = bob)
    {
        QVariantMap files;
        for (const QString& path : paths)
            files.insert(path, QVariantMap{{"fileName", path}, {"totalBytes", QFileInfo(path).size()},
                                           {"relpath", QFileInfo(path).fileName()}});
        return QVariantMap{{"recipients", QVariantMap{{recipient, QVariantMap{{"remoteStatus", "pending"}}}}},
                           {"name", "shots"},
                           {"status", status},
                           {"files", files}};
    }

    // The page knows an upload by its row id while the container's map is keyed by uniqueID, hence
    // the walk over the values. Entries whose transfer has been deleted are skipped through the
    // QPointer, and null comes back when no upload has the number.
    Upload* uploadNumbered(const QString& number) const
    {
        for (const QPointer<Transfer>& t : m_container->uploads()) {
            if (t && QString::number(t->rowId()) == number)
                return qobject_cast<Upload*>(t.data());
        }
        return nullptr;
    }

    // A posted upload that stays paused, so nothing runs; its number.
    QString pausedUpload(int requestId)
    {
        // The request id is part of the file name, so a test that needs two uploads passes two ids
        // and gets two files, p1.bin and p2.bin.
        const QString path = writeLocal(QStringLiteral("p%1.bin").arg(requestId), "abc");
        m_container->postUploads(requestId, {}, {}, {{"uploads", QVariantMap{{"@1", uploadOf({path}, "paused")}}}});
        // An upload is made only after the event loop has turned. The wait looks for this
        // request's own id, since the answer of an earlier call may already be in the list.
        if (!waitFor([this, requestId] {
                for (const auto& reply : m_page.on("postUploads"))
                    if (reply.id == requestId)
                        return true;
                return false;
            }))
            return QString();
        // The answer holds the new upload under its number beside the "_" entry, which is about
        // the list and not an upload. The first other key is thus the number; an empty string
        // tells the caller that none was made.
        const QVariantMap uploads = m_page.on("postUploads").last().body.value("uploads").toMap();
        for (const QString& key : uploads.keys())
            if (key != "_")
                return key;
        return QString();
    }

    // A complete request from bob for one stored file. The uniqueID decides whether the container
    // sees a new request or a repeated one, and the size lets a test ask for more than the disk
    // can hold.
    static QVariantMap downloadRequest(const QString& uniqueId, qlonglong size = 10)
    {
        return QVariantMap{{"sender", bob},
                           {"status", "pending"},
                           {"name", "clip"},
                           {"uniqueID", uniqueId},
                           {"started", 1700000000000LL},
                           {"isS3Transfer", true},
                           {"files", QVariantMap{{"clip.mov", QVariantMap{{"fileName", "clip.mov"}, {"totalBytes", size},
                                                                          {"url", "s3://bucket-1/x/clip.mov"}}}}}};
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy can record a signal's argument only if its type is known to the meta-type
        // system, and postedUploadsRunOneAtATime() reads a TransferStatus back from a spy.
        qRegisterMetaType<TransferStatus>("TransferStatus");
        QVERIFY(m_folder.isValid());
        QVERIFY(m_standIn.start(m_folder.path()));
        QVERIFY(m_engine.start(m_standIn.engineConfig()));
    }

    void cleanupTestCase()
    {
        // Stopped in the reverse order of the start, so the server that the engine was configured
        // for is still there while the engine shuts down.
        m_engine.stop();
        m_standIn.stop();
    }

    void init()
    {
        // The helper is filled in completely before the container is made from it, and the
        // recorder is attached before the history is opened, so that no reply or push can come
        // unrecorded.
        m_helper = std::make_unique<AcceptingHelper>();
        m_helper->mt = m_engine.services();
        m_helper->user.userName = QStringLiteral("alice%1@example.com").arg(++m_serial);
        m_helper->user.isOnline = true;
        m_helper->settings.location = m_folder.filePath(QStringLiteral("downloads%1").arg(m_serial));
        // The same folder is set in the settings and in the config, so a download goes to one
        // place whichever of the two is asked.
        m_helper->accepting.location = m_helper->settings.location;
        m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
        m_page = PageReplies();
        m_page.attach(*m_container);
        // Opening comes before loading; numbersFollowTheTransfers() repeats this pair after a
        // clear() to get the same user's transfers back.
        QVERIFY(!m_container->openHistory());
        m_container->loadTransfers(false);
    }

    void cleanup()
    {
        // The order matters: transfers are stopped first, then the container goes, then objects
        // handed to deleteLater() are really deleted. Without the explicit sendPostedEvents() they
        // would live on until an event loop turns, which could be after the helper is gone.
        m_container->stopAllTransfers();
        m_container.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_helper.reset();
    }

    void emptyListsAnswerEmptyCollections()
    {
        m_container->getUploads(1, {}, {}, {});
        m_container->getDownloads(2, {}, {}, {});
        // No wait before this check: both lists are answered within the call, in the order of the
        // calls.
        QCOMPARE(m_page.replies.size(), 2);
        QCOMPARE(m_page.replies.at(0).body, (QVariantMap{{"uploads", QVariantMap()}}));
        QCOMPARE(m_page.replies.at(1).body, (QVariantMap{{"downloads", QVariantMap()}}));
        QCOMPARE(m_page.replies.at(1).id, 2);
    }

    // The page's start: the first upload runs to complete while the second waits queued, then runs.
    void postedUploadsRunOneAtATime()
    {
        const QString first = writeLocal("first.bin", QByteArray(200000, 'a'));
        const QString second = writeLocal("second.bin", QByteArray(1000, 'b'));
        // The key is written "uploads/@1" here and plain "@1" in the other posts. Both forms have
        // to be understood, and the answer names "@1" in either case.
        m_container->postUploads(5, {}, {}, {{"uploads", QVariantMap{{"uploads/@1", uploadOf({first}, "running")}}}});
        QVERIFY(waitFor([this] { return !m_page.on("postUploads").isEmpty(); }));
        const PageReplies::Reply reply = m_page.on("postUploads").first();
        QCOMPARE(reply.id, 5);
        QVERIFY(!reply.conflict);
        const QVariantMap uploads = reply.body.value("uploads").toMap();
        QCOMPARE(uploads.value("_").toMap(), (QVariantMap{{"partial", true}}));
        // Two entries for one posted upload: its own and "_".
        QCOMPARE(uploads.size(), 2);
        // QMap sorts its keys and digits come before the underscore, so with a number such as 12
        // the keys are "12" and "_" and the first is taken. The test for "_" makes the choice
        // right in the other order too.
        const QString number = uploads.firstKey() == "_" ? uploads.lastKey() : uploads.firstKey();
        // The page invents "@1" before the upload has a number; "replaces" is how it learns which
        // of its entries the numbered one stands for.
        QCOMPARE(uploads.value(number).toMap().value("_").toMap().value("replaces").toString(), QString("@1"));
        // The completed answer is pushed too.
        QVERIFY(m_page.pushes.contains(reply.body));

        Upload* running = uploadNumbered(number);
        QVERIFY(running);
        QCOMPARE(running->statusID(), int(TransferStatus::Running));
        QVERIFY(running->isS3Transfer());
        QCOMPARE(running->fileList().first()->bucketIdValue(), QString("bucket-1"));

        // Posted as "running" while the first upload still runs. The request is kept as a wish:
        // the status checked below is Queued, and nobody asks again for the start that follows.
        m_container->postUploads(6, {}, {}, {{"uploads", QVariantMap{{"@1", uploadOf({second}, "running")}}}});
        QVERIFY(waitFor([this] { return m_page.on("postUploads").size() == 2; }));
        const QVariantMap secondAnswer = m_page.on("postUploads").last().body.value("uploads").toMap();
        QString secondNumber;
        for (const QString& key : secondAnswer.keys())
            if (key != "_")
                secondNumber = key;
        Upload* waiting = uploadNumbered(secondNumber);
        QVERIFY(waiting);
        QCOMPARE(waiting->statusID(), int(TransferStatus::Queued));

        // Attached while the upload is still queued, so that the first change it records is the
        // start.
        QSignalSpy secondChanges(waiting, &Transfer::statusChanged);
        QVERIFY2(waitFor([running] { return running->statusID() == TransferStatus::Complete; }),
                 qPrintable(running->statusName() + " " + running->errorString()));
        QVERIFY2(waitFor([waiting] { return waiting->statusID() == TransferStatus::Complete; }),
                 qPrintable(waiting->statusName() + " " + waiting->errorString()));
        // Argument 1 of the signal is the status. As the first recorded change has to be Running,
        // the upload went from the queue straight to work, with no other state in between.
        QCOMPARE(secondChanges.first().at(1).value<TransferStatus>().id, int(TransferStatus::Running));
        QCOMPARE(m_container->getUploadsResponse().value("uploads").toMap().keys().size(), 2);
    }

    // The pushes of a running upload carry its speed while its bytes move, also between two of its
    // parts, and none once it is complete. Its two parts are read at 8 MB/s, about four seconds.
    void runningUploadPushesItsSpeed()
    {
        struct Reset {
            S3Routes& s3;
            ~Reset() { s3.reset(); }
        } reset{*m_standIn.s3};
        m_standIn.s3->setPartSize(16 * 1000 * 1000);
        m_standIn.s3->addPartFault(S3Routes::PartFault::Slow, 8 * 1000 * 1000, -1);
        // Exactly twice the part size, so there are two full parts and no short third. Each takes
        // about 16,000,000 / 8,000,000 = 2 seconds, long enough for several pushes within a part
        // and for one gap between the two.
        const qint64 size = 32 * 1000 * 1000;
        const QString path = writeLocal("paced.bin", QByteArray(size, 'p'));
        m_container->postUploads(5, {}, {}, {{"uploads", QVariantMap{{"@1", uploadOf({path}, "running")}}}});
        QVERIFY(waitFor([this] { return !m_page.on("postUploads").isEmpty(); }));
        const QVariantMap answer = m_page.on("postUploads").first().body.value("uploads").toMap();
        // The answer lists uploads by bare number under "uploads", while a push carries the upload
        // at its top level as "uploads/" and the number. This key is the form to look for in
        // pushes.
        const QString key = "uploads/" + (answer.firstKey() == "_" ? answer.lastKey() : answer.firstKey());
        // Picks the pushes of this upload that have the given status, oldest first. A push about
        // something else gives an empty map with an empty status and so drops out.
        const auto pushed = [this, &key](const QString& status) {
            QList<QVariantMap> maps;
            for (const QVariantMap& push : m_page.pushes) {
                const QVariantMap map = push.value(key).toMap();
                if (map.value("status").toString() == status)
                    maps << map;
            }
            return maps;
        };
        // The throttled upload needs seconds, hence a limit of 60000 ms of its own in place of the
        // default.
        QVERIFY(waitFor([&] { return !pushed("complete").isEmpty(); }, 60000));
        // What the pushes said while bytes were left, as "sent:speed"; from the first speed on
        // (the first bytes come before any), none may say 0.
        QStringList said;
        bool measured = false;
        for (const QVariantMap& map : pushed("running")) {
            const qlonglong sent = map.value("files").toMap().first().toMap().value("transferredBytes").toLongLong();
            const qlonglong speed = map.value("transferSpeed").toLongLong();
            // Pushes before the first byte or after the last are left out, as a speed of 0 is
            // right there.
            if (sent <= 0 || sent >= size)
                continue;
            said << QStringLiteral("%1:%2").arg(sent).arg(speed);
            // Once a speed was seen, measured stays true and each later 0 fails. The series
            // 1000000:0, 4000000:8000000, 16000000:0 passes its first entry, sets measured at the
            // second and fails at the third, the gap between the parts. The whole series is
            // printed, so the failure shows where the speed was lost.
            measured = measured || speed > 0;
            QVERIFY2(!measured || speed > 0, qPrintable(said.join(' ')));
        }
        // Without this check a run in which no push ever had a speed would pass the loop.
        QVERIFY2(measured, qPrintable(said.join(' ')));
        QCOMPARE(pushed("complete").last().value("transferSpeed").toLongLong(), 0);
    }

    void postAnswers_data()
    {
        QTest::addColumn<bool>("posted");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("named"); // in the error, empty when none
        QTest::newRow("nothing to take") << false << true << bob << QString();
        QTest::newRow("unreadable file") << true << false << bob << "missing.bin";
        QTest::newRow("a recipient with two at signs")
            << true << true << "a@b@" + XMPP_DOMAIN << "not an address that transfers can go to: a@b@" + XMPP_DOMAIN;
        QTest::newRow("a recipient without a user part") << true << true << "@" + XMPP_DOMAIN
                                                         << "not an address that transfers can go to";
    }
    // Answered at once when no upload of the request waits: an empty map, or an entry whose files
    // cannot be read or whose recipient is no person's address (named in the error, nothing made
    // of it).
    void postAnswers()
    {
        QFETCH(bool, posted);
        QFETCH(bool, readable);
        QFETCH(QString, recipient);
        QFETCH(QString, named);
        QVariantMap uploads;
        if (posted) {
            // The missing path is only named and not written, so it is the container that finds
            // out the file cannot be read.
            const QString path = readable ? writeLocal("taken.bin", "abc") : m_folder.filePath("send/missing.bin");
            uploads.insert("@1", uploadOf({path}, "paused", recipient));
        }
        m_container->postUploads(3, {}, {}, {{"uploads", uploads}});
        // Checked with no wait: with no upload to wait for, the answer has to come within the
        // call.
        QCOMPARE(m_page.replies.size(), 1);
        const PageReplies::Reply reply = m_page.replies.first();
        QCOMPARE(reply.list, QString("postUploads"));
        QCOMPARE(reply.id, 3);
        QCOMPARE(reply.body.value("uploads").toMap(), (QVariantMap{{"_", QVariantMap{{"partial", true}}}}));
        // The rows with an error are just those with a text in "named", so that one column decides
        // both the conflict flag and whether "_error" is there.
        QCOMPARE(reply.conflict, !named.isEmpty());
        const QVariantMap error = reply.body.value("_error").toMap();
        QCOMPARE(error.isEmpty(), named.isEmpty());
        if (!named.isEmpty()) {
            QVERIFY2(error.value("message").toString().contains(named), qPrintable(error.value("message").toString()));
            // The error stands twice: as a message for the whole request and under the key the
            // page gave the entry, so that the page can mark the right one.
            QVERIFY(error.value("uploads").toMap().value("@1").toString().contains(named));
        }
        // Gives the event loop time to bring out an upload or a second answer that should not
        // exist; without it the two checks below could pass too early.
        QTest::qWait(50);
        QVERIFY(m_container->uploads().isEmpty());
        QCOMPARE(m_page.replies.size(), 1);
    }

    // A recipient in the form earlier versions wrote (only "@" escaped) is the person it names.
    void postedRecipientOfTheOldFormIsThePerson()
    {
        const QString path = writeLocal("to-ohara.bin", "abc");
        // The doubled backslash is one in the string, so the name part is o'hara\40example.com,
        // with \40 standing for "@" as in escaped XMPP addresses. The apostrophe is left as it is,
        // and the upload has to end up under the key that userID2JabberID() gives for the same
        // person.
        const QString oldForm = "o'hara\\40example.com@" + XMPP_DOMAIN;
        m_container->postUploads(4, {}, {}, {{"uploads", QVariantMap{{"@1", uploadOf({path}, "paused", oldForm)}}}});
        QVERIFY(waitFor([this] { return !m_page.on("postUploads").isEmpty(); }));
        const PageReplies::Reply reply = m_page.on("postUploads").first();
        QVERIFY(!reply.conflict);
        QVERIFY(!reply.body.contains("_error"));
        QCOMPARE(m_container->uploads().size(), 1);
        auto* upload = qobject_cast<Upload*>(m_container->uploads().cbegin().value().data());
        QVERIFY(upload);
        QCOMPARE(upload->recipients().keys(), QStringList{userID2JabberID("o'hara@example.com")});
    }

    void offerTooLargeForOneMessage_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<bool>("taken");
        // The rows of 100 and 400 files put the limit somewhere between them; the check of the
        // "about" number further down relies on these two counts.
        QTest::newRow("a person, 100 files") << 100 << bob << true;
        QTest::newRow("a person, 400 files") << 400 << bob << false;
        // Judged on its first files: the whole offer would only be larger.
        QTest::newRow("a person, 3000 files") << 3000 << bob << false;
        QTest::newRow("a K7 project, 400 files") << 400 << QStringLiteral("projects@morvanta") << true;
    }
    // An upload whose offer would not fit in one message to a person is refused at once, before
    // anything of it is made or registered, saying how many files it has and about how many one
    // transfer carries. Uploads to K7 destinations send no offer and are not limited.
    void offerTooLargeForOneMessage()
    {
        QFETCH(int, count);
        QFETCH(QString, recipient);
        QFETCH(bool, taken);
        QVariantMap files;
        for (int i = 0; i < count; ++i) {
            // Padded to four digits, so 7 gives file0007.bin. All names are equally long, even
            // with 3000 files, and the size of the offer depends on the count alone.
            const QString name = QStringLiteral("file%1.bin").arg(i, 4, 10, QLatin1Char('0'));
            // m_serial in the path keeps the files of one row apart from those of the next.
            const QString path = writeLocal(QStringLiteral("many%1/Folder/").arg(m_serial) + name, "0123456789");
            files.insert(path, QVariantMap{{"fileName", path}, {"totalBytes", 10}, {"relpath", "Folder/" + name}});
        }
        // An upload that is taken stays paused, so no transfer runs on after the test. One to be
        // refused asks for "running", which makes the check for zero server requests mean
        // something.
        QVariantMap upload = uploadOf({}, taken ? "paused" : "running", recipient);
        upload.insert("files", files);
        upload.insert("name", "Folder");
        const int requestsBefore = m_standIn.standIn.requests().size();
        m_container->postUploads(9, {}, {}, {{"uploads", QVariantMap{{"@1", upload}}}});
        QVERIFY(waitFor([this] { return !m_page.on("postUploads").isEmpty(); }));
        const PageReplies::Reply reply = m_page.on("postUploads").first();
        QCOMPARE(reply.conflict, !taken);
        const QString message = reply.body.value("_error").toMap().value("message").toString();
        if (taken) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
            QCOMPARE(m_container->uploads().size(), 1);
            return;
        }
        QVERIFY2(message.contains(QString("It has %1 files").arg(count)) && message.contains("archive"),
                 qPrintable(message));
        // About as many as fit: more than the 100 taken above, fewer than 400.
        const int about = QRegularExpression("about (\\d+) files").match(message).captured(1).toInt();
        QVERIFY2(about > 100 && about < 400, qPrintable(message));
        // The only entry was refused, so the message for the request and the one for the entry
        // have to be the same.
        QCOMPARE(reply.body.value("_error").toMap().value("uploads").toMap().value("@1").toString(), message);
        QTest::qWait(200);
        QVERIFY(m_container->uploads().isEmpty());
        QCOMPARE(m_standIn.standIn.requests().size(), requestsBefore);
    }

    // A second POST while the first waits is answered at once; its upload joins the first answer.
    void secondPostJoinsThePendingAnswer()
    {
        const QString a = writeLocal("a.bin", "aaa");
        const QString b = writeLocal("b.bin", "bbb");
        m_container->postUploads(7, {}, {}, {{"uploads", QVariantMap{{"@1", uploadOf({a}, "paused")}}}});
        // Posted with no turn of the event loop since the first, which therefore still waits. This
        // body has "@2" at its top level with no "uploads" around it, a form the route has to take
        // as well.
        m_container->postUploads(8, {}, {}, {{"@2", uploadOf({b}, "paused")}});
        QCOMPARE(m_page.replies.size(), 1);
        QCOMPARE(m_page.replies.first().id, 8);
        QCOMPARE(m_page.replies.first().body, (QVariantMap{{"uploads", QVariantMap{{"_", QVariantMap{{"partial", true}}}}}}));
        QVERIFY(waitFor([this] { return m_page.replies.size() == 2; }));
        const PageReplies::Reply answer = m_page.replies.last();
        QCOMPARE(answer.id, 7);
        // Sorted before the comparison, because the entries come in the order of their numbers,
        // which need not be the order of the posts.
        QStringList replaced;
        const QVariantMap uploads = answer.body.value("uploads").toMap();
        for (auto it = uploads.cbegin(); it != uploads.cend(); ++it)
            if (it.key() != "_")
                replaced << it.value().toMap().value("_").toMap().value("replaces").toString();
        replaced.sort();
        QCOMPARE(replaced, (QStringList{"@1", "@2"}));
        // The upload that was ready first went out as a push of its own.
        QVERIFY(m_page.pushes.size() >= 2);
        QCOMPARE(m_page.pushes.last(), answer.body);
        QVERIFY(m_page.pushes.first().firstKey().startsWith("uploads/"));
    }

    // A refused entry of a request whose other upload waits is named in the answer that comes.
    void refusedEntryJoinsTheWaitingAnswer()
    {
        const QString good = writeLocal("good.bin", "ggg");
        // The second entry mixes a readable file with a missing one. A single unreadable file
        // refuses the whole entry, and the error may name only that file, not the good one beside
        // it.
        const QVariantMap uploads{{"@1", uploadOf({good}, "paused")},
                                  {"@2", uploadOf({good, m_folder.filePath("send/gone.bin")}, "paused")}};
        m_container->postUploads(4, {}, {}, {{"uploads", uploads}});
        QVERIFY(waitFor([this] { return !m_page.on("postUploads").isEmpty(); }));
        const PageReplies::Reply answer = m_page.on("postUploads").first();
        QCOMPARE(answer.id, 4);
        QVERIFY(!answer.conflict);
        // The upload that was taken and "_"; the refused entry appears only under "_error".
        QCOMPARE(answer.body.value("uploads").toMap().size(), 2);
        const QVariantMap refused = answer.body.value("_error").toMap().value("uploads").toMap();
        QCOMPARE(refused.keys(), QStringList{"@2"});
        QVERIFY(refused.value("@2").toString().contains("gone.bin"));
        QVERIFY(!refused.value("@2").toString().contains("good.bin"));
        QCOMPARE(m_container->uploads().size(), 1);
    }

    void putRules()
    {
        const QString number = pausedUpload(1);
        QVERIFY(!number.isEmpty());
        Upload* upload = uploadNumbered(number);
        QVERIFY(upload);
        const QString key = "uploads/" + number;
        // Each PUT has to carry the version it was based on. The same number is used for both PUTs
        // further down, because the first change has not yet been answered when the second is
        // sent.
        const qlonglong version = upload->version();
        // Offline, the upload cannot start, so "running" ends as the stable state "queued" and the
        // checks do not race with a transfer.
        m_helper->user.isOnline = false;
        m_page.replies.clear();
        m_page.pushes.clear();

        // Stale: the current map with the collision, nothing changed.
        m_container->putUpload(2, {}, {number}, {{key, QVariantMap{{"_", QVariantMap{{"version", version - 1}}},
                                                                   {"status", "running"}}}});
        QCOMPARE(m_page.replies.size(), 1);
        QCOMPARE(m_page.replies.first().id, 2);
        QVERIFY(m_page.replies.first().conflict);
        QCOMPARE(m_page.replies.first().body.value("_error").toMap().value("message").toString(), QString("Update collision"));
        QCOMPARE(m_page.replies.first().body.value(key).toMap().value("status").toString(), QString("paused"));

        // Offline, a start becomes queued; the answer comes with the change.
        m_container->putUpload(3, {}, {number}, {{key, QVariantMap{{"_", QVariantMap{{"version", version}}},
                                                                   {"status", "running"}}}});
        // The PUT with id 3 still waits for its change, so this one is answered at once with an
        // empty map. The replies therefore come in the order 2, 4, 3, and the change appears in
        // the answer to 3 only.
        m_container->putUpload(4, {}, {number}, {{key, QVariantMap{{"_", QVariantMap{{"version", version}}},
                                                                   {"description", "late"}}}});
        QCOMPARE(m_page.replies.size(), 2);
        QCOMPARE(m_page.replies.last().id, 4);
        QCOMPARE(m_page.replies.last().body, QVariantMap());
        QVERIFY(waitFor([this] { return m_page.replies.size() == 3; }));
        const PageReplies::Reply answer = m_page.replies.last();
        QCOMPARE(answer.list, QString("putUpload"));
        QCOMPARE(answer.id, 3);
        QVERIFY(!answer.conflict);
        QCOMPARE(answer.body.value(key).toMap().value("status").toString(), QString("queued"));
        // The change has reached the page as the answer to its PUT and must not come a second time
        // as a push.
        QVERIFY(m_page.pushes.isEmpty());

        // A change without a waiting PUT is pushed.
        upload->setStatus(TransferStatus(TransferStatus::Paused));
        QVERIFY(waitFor([this] { return !m_page.pushes.isEmpty(); }));
        QCOMPARE(m_page.pushes.last().keys(), QStringList{key});
        QCOMPARE(m_page.pushes.last().value(key).toMap().value("status").toString(), QString("paused"));
    }

    // The page sends back its last copy of the map: what the engine alone keeps of its work with
    // the middle tier stays as the engine has it, the rest is taken.
    void putKeepsTheEnginesOwnState()
    {
        const QString number = pausedUpload(5);
        QVERIFY(!number.isEmpty());
        Upload* upload = uploadNumbered(number);
        QVERIFY(upload);
        // Both flags are set to true here and sent back as false below, so a value taken from the
        // page would show. The version is read after these calls, which keeps the PUT from being
        // refused as stale.
        upload->setTransferRegistered(true);
        upload->setIsS3Transfer(true);
        const QString key = "uploads/" + number;
        m_page.replies.clear();
        m_container->putUpload(6, {}, {number},
                               {{key, QVariantMap{{"_", QVariantMap{{"version", qlonglong(upload->version())}}},
                                                  {"transferRegistered", false},
                                                  {"isS3Transfer", false},
                                                  {"description", "from the page"}}}});
        QVERIFY(upload->transferRegistered());
        QVERIFY(upload->isS3Transfer());
        QCOMPARE(upload->description(), QString("from the page"));
    }

    // A restart is refused while the download runs, also while it only waits for its sender (a
    // pending download must hold nothing that still runs); once paused it is taken.
    void restartRefusedWhileRunning()
    {
        m_helper->accepting.autoAccept = true;
        const QString id = QUuid::createUuid().toString();
        m_container->downloadRequestAvailable(downloadRequest(id));
        QPointer<Transfer> made;
        QVERIFY(waitFor([&] {
            // Looked up anew on each try: the download gets into the map only some time after the
            // request, and the QPointer is null until then.
            made = m_container->downloads().value(id);
            return made && made->statusID() == TransferStatus::Running;
        }));
        const QString number = QString::number(made->rowId());
        const QString key = "downloads/" + number;
        m_page.replies.clear();
        // The version is the current one, so the conflict comes from the restart itself. A stale
        // version would set the same flag, which is why the message is checked too.
        m_container->putDownload(7, {}, {number},
                                 {{key, QVariantMap{{"_", QVariantMap{{"version", made->version()}, {"action", "restart"}}}}}});
        QCOMPARE(m_page.replies.size(), 1);
        QVERIFY(m_page.replies.first().conflict);
        QVERIFY(m_page.replies.first().body.value("_error").toMap().value("message").toString().contains("cannot restart"));
        QCOMPARE(m_page.replies.first().body.value(key).toMap().value("status").toString(), QString("running"));
        // The refusal must leave no trace: after some turns of the event loop the download still
        // runs and its files are still resolved.
        QTest::qWait(100);
        QCOMPARE(made->statusID(), int(TransferStatus::Running));
        QVERIFY(made->filesResolved());

        made->setStatus(TransferStatus(TransferStatus::Paused));
        QVERIFY(waitFor([&] { return made->statusID() == TransferStatus::Paused; }));
        m_container->putDownload(8, {}, {number},
                                 {{key, QVariantMap{{"_", QVariantMap{{"version", made->version()}, {"action", "restart"}}},
                                                    {"status", "running"}}}});
        // The reply with id 7 is already in the list, so waiting for any reply would end at once.
        // The id tells that this is the answer to the second PUT.
        QVERIFY(waitFor([this] { return !m_page.on("putDownload").isEmpty() && m_page.on("putDownload").last().id == 8; }));
        QVERIFY(!m_page.on("putDownload").last().conflict);
        QCOMPARE(m_page.on("putDownload").last().body.value(key).toMap().value("status").toString(), QString("running"));
    }

    void deleteRemovesOnce()
    {
        const QString number = pausedUpload(1);
        QVERIFY(!number.isEmpty());
        m_page.replies.clear();
        m_container->deleteUpload(9, {}, {number}, {});
        QCOMPARE(m_page.replies.size(), 1);
        QCOMPARE(m_page.replies.first().list, QString("deleteUpload"));
        QCOMPARE(m_page.replies.first().id, 9);
        // A null value under the key tells the page that the upload is gone, where a changed one
        // would come as a map.
        QCOMPARE(m_page.replies.first().body, (QVariantMap{{"uploads/" + number, QVariant()}}));
        QVERIFY(m_container->getUploadsResponse().value("uploads").toMap().isEmpty());
        // A number that has been deleted counts as unknown: the call throws and leaves no reply,
        // as the unchanged count shows.
        QVERIFY_EXCEPTION_THROWN(m_container->deleteUpload(10, {}, {number}, {}), std::invalid_argument);
        QCOMPARE(m_page.replies.size(), 1);
    }

    // The routes find a transfer by its number through an index: it must answer as the transfers
    // are now, after their row ids change and after they are loaded again.
    void numbersFollowTheTransfers()
    {
        const QString first = pausedUpload(1);
        const QString second = pausedUpload(2);
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QPointer<Upload> a = uploadNumbered(first);
        QPointer<Upload> b = uploadNumbered(second);
        QVERIFY(a && b);
        // The uniqueID of the transfer a PUT of the number reaches (a stale one, answered at once).
        const auto reached = [this](const QString& number) {
            m_page.replies.clear();
            try {
                m_container->putUpload(20, {}, {number},
                                       {{"uploads/" + number, QVariantMap{{"_", QVariantMap{{"version", -1}}}}}});
            } catch (const std::invalid_argument&) {
                return QStringLiteral("none");
            }
            // value(0) gives an empty Reply when nothing was recorded, so a missing answer shows
            // up as an empty text in the comparison and not as an access beyond the list.
            return m_page.replies.value(0).body.value("uploads/" + number).toMap().value("uniqueID").toString();
        };
        QCOMPARE(reached(first), a->uniqueIDText());
        QCOMPARE(reached(second), b->uniqueIDText());

        // Row ids given anew (as a save gives them): swapped, then one to a number not used before.
        const int rowA = a->rowId();
        a->setRowId(b->rowId());
        b->setRowId(rowA);
        QCOMPARE(reached(first), b->uniqueIDText());
        QCOMPARE(reached(second), a->uniqueIDText());
        b->setRowId(rowA + 1000);
        QCOMPARE(reached(first), QStringLiteral("none"));
        QCOMPARE(reached(QString::number(rowA + 1000)), b->uniqueIDText());
        // Numbers are matched as text and not by value: "02" does not reach the transfer with row
        // id 2.
        QCOMPARE(reached("0" + second), QStringLiteral("none"));
        // Both get their first numbers back, because the checks after the reload use the same two
        // numbers again.
        a->setRowId(rowA);
        b->setRowId(second.toInt());
        QCOMPARE(reached(first), a->uniqueIDText());

        // The same user's history loaded again: the loaded transfers answer, not the ones before.
        const QString idA = a->uniqueIDText();
        const QString idB = b->uniqueIDText();
        // Made before clear(), so that the signal cannot be missed.
        QSignalSpy cleared(m_container.get(), &TransfersContainer::clearFinished);
        m_container->clear();
        // The old transfers stop answering as soon as clear() returns, before clearFinished comes.
        QCOMPARE(reached(first), QStringLiteral("none"));
        QVERIFY(cleared.wait());
        QVERIFY(!m_container->openHistory());
        m_container->loadTransfers(false);
        Transfer* loaded = m_container->uploads().value(idA);
        // a is a QPointer and may be null by now if the old object was deleted. In either case the
        // loaded transfer has to be a different object.
        QVERIFY(loaded && loaded != a);
        QCOMPARE(reached(first), idA);
        QCOMPARE(reached(second), idB);
    }

    void unknownNumbersThrow_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("PUT upload") << "putUpload";
        QTest::newRow("PUT download") << "putDownload";
        QTest::newRow("DELETE upload") << "deleteUpload";
        QTest::newRow("DELETE download") << "deleteDownload";
    }
    // The page's routes turn the failure into "not found".
    void unknownNumbersThrow()
    {
        QFETCH(QString, operation);
        const QString number = pausedUpload(1);
        QVERIFY(!number.isEmpty());
        m_page.replies.clear();
        // For the download routes the number is that of an existing upload, which must not be
        // found there: uploads and downloads are looked up separately. For the upload routes it is
        // 999, a number that no upload has here.
        const QStringList params{operation.endsWith("Download") ? number : "999"};
        const QVariantMap body{{"uploads/999", QVariantMap{{"_", QVariantMap{{"version", 0}}}}}};
        using Op = void (TransferContainerInterface::*)(int, QueryItems, QStringList, QVariantMap);
        // The keys have to match the rows of the data function, since value() gives a null member
        // pointer for any other name. The calls go through the interface, as the page's routes
        // make them.
        const QMap<QString, Op> ops{{"putUpload", &TransferContainerInterface::putUpload},
                                    {"putDownload", &TransferContainerInterface::putDownload},
                                    {"deleteUpload", &TransferContainerInterface::deleteUpload},
                                    {"deleteDownload", &TransferContainerInterface::deleteDownload}};
        TransferContainerInterface* c = m_container.get();
        QVERIFY_EXCEPTION_THROWN((c->*ops.value(operation))(11, {}, params, body), std::invalid_argument);
        QVERIFY(m_page.replies.isEmpty());
        // The failed call must not have touched the upload that does exist.
        QCOMPARE(m_container->uploads().size(), 1);
    }

    void downloadAcceptance_data()
    {
        QTest::addColumn<bool>("autoAccept");
        QTest::addColumn<qlonglong>("size");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("shortOfSpace");
        QTest::newRow("waits for the user") << false << qlonglong(10) << int(TransferStatus::Pending) << false;
        QTest::newRow("accepted") << true << qlonglong(10) << int(TransferStatus::Running) << false;
        // 1 << 60 bytes is more than 10^18, about a million terabytes, so the shortage does not
        // depend on the disk of the machine that runs the test.
        QTest::newRow("too large to accept") << true << (qlonglong(1) << 60) << int(TransferStatus::Pending) << true;
    }
    // A peer's request as the messaging client passes it on.
    void downloadAcceptance()
    {
        QFETCH(bool, autoAccept);
        QFETCH(qlonglong, size);
        QFETCH(int, status);
        QFETCH(bool, shortOfSpace);
        m_helper->accepting.autoAccept = autoAccept;
        QStringList awaiting;
        QList<qlonglong> shortages;
        QStringList added;
        m_container->downloadAwaitingAcceptanceCallbacks.append([&awaiting](QString sender) { awaiting << sender; });
        m_container->notEnoughDiskSpaceCallbacks.append([&shortages](qlonglong required, qlonglong) { shortages << required; });
        m_container->downloadAddedCallbacks.append(
            [&added](QString name, QString sender, QString id) { added << name + "|" + sender + "|" + id; });

        QVariantMap request = downloadRequest(QUuid::createUuid().toString(), size);
        // A type and a folder that a peer may write into its request but must not decide. The
        // checks below expect the download to have no K7 type and a location other than /etc.
        request.insert("type", "projects");
        request.insert("downloadLocation", "/etc");
        QVariantMap accepted;
        QString refusal;
        QVERIFY(PeerDownloadRequest::accept(request, bob, QString(), accepted, refusal));
        m_container->downloadRequestAvailable(accepted);

        // The user is also asked when the download would be accepted but does not fit: automatic
        // acceptance falls back to Pending, and the shortage is reported besides.
        QCOMPARE(awaiting, autoAccept && !shortOfSpace ? QStringList() : QStringList{bob});
        QCOMPARE(shortages.size(), shortOfSpace ? 1 : 0);
        // Being asked for acceptance is reported within the call, while the added download is
        // announced only after the event loop has turned.
        QVERIFY(waitFor([&added] { return !added.isEmpty(); }));
        QCOMPARE(added, QStringList{"clip|" + bob + "|" + request.value("uniqueID").toString()});
        Download* download = qobject_cast<Download*>(m_container->downloads().value(request.value("uniqueID").toString()).data());
        QVERIFY(download);
        QCOMPARE(download->sender(), bob);
        QVERIFY(download->k7Type().isEmpty());
        QVERIFY(download->downloadLocation() != "/etc");
        QCOMPARE(download->formData().value("sender").toString(), QString("bob@example.com"));
        QCOMPARE(download->formData().value("receiver").toString(), m_helper->user.userName);
        QCOMPARE(download->formData().value("senderTime").toLongLong(), 1700000000000LL);
        QCOMPARE(download->fileList().first()->originalFileName(), QString("clip.mov"));
        // An accepted download may have moved on from Running by now, so only leaving Pending is
        // certain. One that waits for the user stays exactly where it is.
        if (status == TransferStatus::Running)
            QVERIFY(download->statusID() != TransferStatus::Pending);
        else
            QCOMPARE(download->statusID(), status);
        m_container->downloadAwaitingAcceptanceCallbacks.clear();
    }

    // One request a turn; a repeated uniqueID is dropped before it is queued.
    void requestsQueueOnePerTurn()
    {
        const QString first = QUuid::createUuid().toString();
        m_container->downloadRequestAvailable(downloadRequest(first));
        m_container->downloadRequestAvailable(downloadRequest(QUuid::createUuid().toString()));
        m_container->downloadRequestAvailable(downloadRequest(first));
        m_container->downloadRequestAvailable(downloadRequest(QUuid::createUuid().toString()));
        // Counts child objects and not downloads(), because a download exists as an object before
        // it is registered in that map.
        const auto made = [this] { return m_container->findChildren<Download*>().size(); };
        // The first request is handled within its call, the others wait. Delivering the
        // container's queued calls by hand brings one more each time, from 1 to 2 to 3. Four
        // requests end as three downloads because the third repeats the first uniqueID.
        QCOMPARE(made(), 1);
        QCoreApplication::sendPostedEvents(m_container.get(), QEvent::MetaCall);
        QCOMPARE(made(), 2);
        QCoreApplication::sendPostedEvents(m_container.get(), QEvent::MetaCall);
        QCOMPARE(made(), 3);
        QTest::qWait(50);
        QCOMPARE(made(), 3);
        QVERIFY(m_container->hasDownload(first));
    }

    void reportsThatOvertakeTheirDownload_data()
    {
        QTest::addColumn<bool>("requestWaits");
        QTest::newRow("download made, no status yet") << false;
        QTest::newRow("request waits for its turn") << true;
    }
    // The sender reports right after its request (an upload paused at once reports "pausing",
    // then "paused", and nothing more): the reports come before the download is registered and
    // its last word reaches the download and the page all the same. Only its sender's counts.
    void reportsThatOvertakeTheirDownload()
    {
        QFETCH(bool, requestWaits);
        const QString id = QUuid::createUuid().toString();
        // This other request takes the turn, so the one under test is still queued when its
        // reports come. Without it the download object is already made but not yet registered.
        if (requestWaits)
            m_container->downloadRequestAvailable(downloadRequest(QUuid::createUuid().toString()));
        QVariantMap request = downloadRequest(id);
        request.insert("remoteInfo", QVariantMap{{"remoteStatus", "running"}});
        m_container->downloadRequestAvailable(request);
        QVERIFY(!m_container->downloads().value(id));
        const auto report = [&id](const QString& status) {
            return QVariantMap{{"uniqueID", id}, {"transferType", "download"}, {"remoteStatus", status},
                               {"remoteProgress", QVariantMap{{"clip.mov", 4}}}};
        };
        m_container->progressReportAvailable(bob, report("pausing"));
        m_container->progressReportAvailable(bob, report("paused"));
        // Comes last and from someone who is not the sender. If the newest report simply won, the
        // status would be "canceled" and the wait below would run out.
        m_container->progressReportAvailable(userID2JabberID("mallory@example.com"), report("canceled"));

        QPointer<Transfer> made;
        QVERIFY(waitFor([&] {
            made = m_container->downloads().value(id);
            RemoteInfo_Data info;
            return made && made->getRemoteInfo(bob, info) && info.remoteStatus.id == TransferStatus::Paused;
        }));
        // What the sender reports is kept apart from the download's own state, which still waits
        // for the user.
        QCOMPARE(made->statusID(), int(TransferStatus::Pending));
        const QString key = "downloads/" + QString::number(made->rowId());
        // Later pushes replace earlier ones, so what the page finally shows is the last push that
        // has this key.
        QVariantMap last;
        for (const QVariantMap& push : m_page.pushes) {
            if (push.contains(key))
                last = push.value(key).toMap();
        }
        QCOMPARE(last.value("remoteInfo").toMap().value("remoteStatus").toString(), QString("paused"));
        // The 4 is the figure that the report gave for clip.mov in "remoteProgress".
        QCOMPARE(made->peerTransferredBytes(made->fileList().first()), 4);

        // A later report is the one that holds.
        m_container->progressReportAvailable(bob, report("running"));
        QTest::qWait(50);
        RemoteInfo_Data info;
        QVERIFY(made->getRemoteInfo(bob, info));
        QCOMPARE(info.remoteStatus.id, int(TransferStatus::Running));
    }

    void k7RequestWithOnlyEmptyFilesMakesNothing()
    {
        // One file is empty, and the only one with bytes is clip_proxy.mp4; together they are not
        // enough for a download. The second request gives clip.mov 5 bytes and does make one.
        QVariantMap request{{"type", "library"},
                            {"uniqueID", QUuid::createUuid().toString()},
                            {"files", QVariantMap{{"a", QVariantMap{{"fileName", "clip.mov"}, {"totalBytes", 0}}},
                                                  {"b", QVariantMap{{"fileName", "clip_proxy.mp4"}, {"totalBytes", 10}}}}}};
        m_container->downloadRequestAvailable(request);
        QVERIFY(m_container->findChildren<Download*>().isEmpty());
        // A new uniqueID, so that this request cannot be taken for a repeat of the one before.
        request.insert("uniqueID", QUuid::createUuid().toString());
        request.insert("files", QVariantMap{{"a", QVariantMap{{"fileName", "clip.mov"}, {"totalBytes", 5}}}});
        m_container->downloadRequestAvailable(request);
        QVERIFY(waitFor([this] { return !m_container->findChildren<Download*>().isEmpty(); }));
        const QList<Download*> made = m_container->findChildren<Download*>();
        QCOMPARE(made.size(), 1);
        // The request names no sender; it is derived from the type, so "library" gives
        // library@morvanta.
        QCOMPARE(made.first()->sender(), QString("library@morvanta"));
        QCOMPARE(made.first()->k7Type(), QString("library"));
        QCOMPARE(made.first()->remoteInfo().value("remoteStatus").toString(), QString("complete"));
    }

    void postedMetadataForStorageUploads()
    {
        QStringList paths;
        // The paths f1 to f5 sort in the order they are made. As the files travel in a map sorted
        // by path, "the first three" is well defined.
        for (int i = 1; i <= 5; ++i)
            paths << writeLocal(QStringLiteral("seq/f%1.dpx").arg(i), "x");
        m_container->postUploads(1, {}, {}, {{"@1", uploadOf(paths, "paused")}});
        // Of five files only the first three are asked for metadata, and this happens within the
        // call, as nothing is waited for.
        QCOMPARE(m_helper->metadataAsked, paths.mid(0, 3));
    }
};

// Runs on a QCoreApplication, so the test needs no display. The moc file has to be included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ContainerFrontend)
#include "tst_ContainerFrontend.moc"
