#include "../../../src/Xhr/TransferStandIn.h"
#include "../../../src/Xhr/TransfersContainerFixture.h"
#include "Networking/TransferClient/TransferProgress.h"
#include "bridge/EventsContainer.h"
#include "bridge/FrontendRoutes.h"
#include "bridge/XhrBridge.h"
#include "Xhr/Transfers/Upload.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace containertest;

namespace {

const QString window = QStringLiteral("main");
const qint64 fileSize = 48 * 1000 * 1000;

} // namespace

// The page's routes and push queue over a real container: an upload deleted while its parts are
// under way leaves the queue at once, and nothing of it comes back while its parts end.
class tst_DeletedTransferPushes : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    TransferStandIn m_standIn;
    Engine m_engine;
    Helper m_helper;

    QVariantMap uploadBody(const QString& path) const
    {
        const QVariantMap file{{"fileName", path}, {"totalBytes", fileSize}, {"relpath", QFileInfo(path).fileName()}};
        const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
        return QVariantMap{{"uploads", QVariantMap{{"@1", QVariantMap{
                                           {"recipients", QVariantMap{{bob, QVariantMap{{"remoteStatus", "pending"}}}}},
                                           {"name", "rushes"},
                                           {"status", "running"},
                                           {"files", QVariantMap{{path, file}}}}}}}};
    }

    static qlonglong sentBytes(const QVariantMap& map)
    {
        qlonglong sent = 0;
        for (const QVariant& file : map.value("files").toMap())
            sent += file.toMap().value("transferredBytes").toLongLong();
        return sent;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<TransferStatus>("TransferStatus");
        FrontendRoutes::registerTypes();
        QVERIFY(m_folder.isValid());
        QVERIFY(m_standIn.start(m_folder.path()));
        QVERIFY(m_engine.start(m_standIn.engineConfig()));
        m_helper.mt = m_engine.services();
        m_helper.user.userName = QStringLiteral("alice@example.com");
        m_helper.user.isOnline = true;
        m_helper.settings.location = m_folder.filePath(QStringLiteral("downloads"));
    }

    void cleanupTestCase()
    {
        m_engine.stop();
        m_standIn.stop();
    }

    // A push of the running upload waits in the queue when the page deletes it; parts in flight
    // report their bytes while it is canceled.
    void deletedRunningUploadLeavesTheQueue()
    {
        struct Reset {
            S3Routes& s3;
            ~Reset() { s3.reset(); }
        } reset{*m_standIn.s3};
        // Parts of 8 MB at 4 MB/s: bytes move for seconds before the first part ends.
        m_standIn.s3->setPartSize(8 * 1000 * 1000);
        m_standIn.s3->addPartFault(S3Routes::PartFault::Slow, 4 * 1000 * 1000, -1);
        const QString path = m_folder.filePath(QStringLiteral("send/rushes.bin"));
        QVERIFY(transfertest::writeFile(path, QByteArray(fileSize, 'r')));

        TransfersContainer container(&m_helper, m_engine.manager());
        QVERIFY(!container.openHistory());
        container.loadTransfers(false);
        XhrBridge bridge;
        EventsContainer events;
        FrontendRoutes::addRoutes(bridge, nullptr, nullptr, events, &container);
        bridge.registerWindow(window);
        QList<QVariantMap> pushes;
        container.transfersPushCallbacks.append([&pushes](QVariantMap body) { pushes.append(body); });
        QSignalSpy answers(&bridge, &XhrBridge::responseReady);

        QVERIFY(bridge.request(1, QStringLiteral("/uploads"), QStringLiteral("POST"), uploadBody(path)));
        QVERIFY(waitFor([&] { return !answers.isEmpty(); }));
        const QVariantMap posted = answers.first().at(1).toMap().value("uploads").toMap();
        const QString number = posted.firstKey() == "_" ? posted.lastKey() : posted.firstKey();
        const QString key = QStringLiteral("uploads/") + number;
        QPointer<Upload> upload;
        for (const QPointer<Transfer>& transfer : container.uploads()) {
            if (transfer && QString::number(transfer->rowId()) == number)
                upload = qobject_cast<Upload*>(transfer.data());
        }
        QVERIFY(upload);

        // The last push is one of the upload running with bytes out; the page has not fetched it.
        QVERIFY2(waitFor([&] {
                     const QVariantMap last = pushes.isEmpty() ? QVariantMap() : pushes.last().value(key).toMap();
                     return last.value("status").toString() == "running" && sentBytes(last) > 0;
                 }),
                 qPrintable(upload->statusName()));
        answers.clear();
        QVERIFY(bridge.request(2, QStringLiteral("/uploads/") + number, QStringLiteral("DELETE"), {}));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().at(1).toMap(), (QVariantMap{{key, QVariant()}}));
        QVERIFY2(upload && upload->isPendingDestruction(), "the upload ended before its parts did");
        QCOMPARE(upload->statusName(), QStringLiteral("canceling"));

        // Fetched as the page does, until the upload is gone and a while after: its key, when
        // there, holds only its removal.
        QStringList held;
        const auto fetch = [&] {
            const QVariantMap queued = bridge.getQueuedResponsePush(window);
            if (queued.contains(key))
                held << (queued.value(key).isNull() ? QStringLiteral("removal")
                                                    : queued.value(key).toMap().value("status").toString());
        };
        fetch();
        // A round of progress of its parts, as the client reports them while they end.
        std::vector<ClientFilePtr> files(upload->fileList().cbegin(), upload->fileList().cend());
        const QList<TransferProgress*> batchers = container.transferClient()->findChildren<TransferProgress*>();
        QVERIFY(!batchers.isEmpty());
        for (TransferProgress* batcher : batchers)
            emit batcher->progress(files);
        fetch();
        QVERIFY(waitFor([&] {
            fetch();
            return upload.isNull();
        }));
        QTest::qWait(1000);
        fetch();
        QVERIFY2(held == QStringList{QStringLiteral("removal")}, qPrintable(QStringLiteral("held: ") + held.join(QStringLiteral(", "))));
        QVERIFY(!container.getUploadsResponse().value("uploads").toMap().contains(number));
    }
};

QTEST_MAIN(tst_DeletedTransferPushes)
#include "tst_DeletedTransferPushes.moc"
