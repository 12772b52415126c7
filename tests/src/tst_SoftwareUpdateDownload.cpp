/*
 * Tests how an engine downloads a software update: which announcements it accepts, how it
 * continues or discards a file on disk, and when it reports the package as ready. A test first
 * tells the fixture's server what to answer, then passes a map from info() to
 * downloadSoftwareUpdate(), and waits until the engine says no download is running. The outcome is
 * read from three places: the paths collected in m_ready, the file under the Updates folder and
 * the requests the server recorded. The server answers and any partial file must be in place
 * before the download starts.
 */
#include "Networking/MTServices/MiddleTierFixture.h"

#include "utils/PathUtils.h"
#include "utils/WorkPool.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace mtfixture;

namespace {
const QString packageName = QStringLiteral("Halvoren-2.0.20.upk");

// Byte i depends only on i, so a shorter package is a prefix of a longer one:
// package(3000).left(1000) equals package(1000). The resume and wrongSize tests rely on this. The
// text begins "ahov" (0, 7, 14, 21) and repeats after 26 bytes, since 7 and 26 share no factor.
QByteArray package(int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; i < size; ++i)
        bytes.append(char('a' + (i * 7) % 26));
    return bytes;
}

QString md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// A file that can't be opened gives an empty array, just like an empty file, so compare the result
// with content that is not empty, or check separately that the file exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// QtTest calls init() and cleanup() around each data row too, so every row gets a new engine, a
// reset fixture and an empty m_ready. The tests run on one object and would otherwise see each
// other's reports.
class tst_SoftwareUpdateDownload : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    StandInEngine m_engine;
    QStringList m_ready;

    // The callback captures this and appends to m_ready, so a package reported twice shows up as
    // two entries. That is why the tests compare the whole list and not just its last path.
    bool makeEngine()
    {
        if (!m_engine.create(m_fixture.baseUrl("https")))
            return false;
        m_engine->softwareUpdateReadyCallbacks.append([this](const QString& path) { m_ready << path; });
        return true;
    }

    // Needs a created engine, because the path lies in that engine's own data folder.
    QString target(const QString& name = packageName) const { return m_engine.data->path() + "/Updates/" + name; }

    // Describes content, which need not be what the server sends: wrongSize() announces 3000 bytes
    // and serves 2000 or 4000. The URL carries a query that target() leaves out, so the tests also
    // show that "?sig=1" does not end up in the file name.
    QVariantMap info(const QByteArray& content, const QByteArray& scheme = "https") const
    {
        return QVariantMap{{"url", m_fixture.baseUrl(scheme) + MiddleTierRoutes::packagePath(packageName) + "?sig=1"},
                           {"version", "2.0.20"},
                           {"branch", "HalvorenProd"},
                           {"totalBytes", content.size()},
                           {"checksum", md5(content)}};
    }

    // Creates the Updates folder itself, because the file has to be there before the engine is
    // asked to download. Size and content are up to the caller; a complete file can be planted as
    // well.
    bool writePartial(const QByteArray& bytes) const
    {
        return QDir().mkpath(m_engine.data->path() + "/Updates") && writeFile(target(), bytes);
    }

    // Runs the download to its end.
    bool download(const QVariantMap& map)
    {
        // The wait below ends at once if the engine is not running when this call returns. That
        // suits a refused announcement, and for an accepted one it means the running state has to
        // be set before the call returns. Waiting also runs the event loop, which the network
        // replies need. False means that waitMs ran out.
        m_engine->downloadSoftwareUpdate(map);
        return QTest::qWaitFor([this] { return !m_engine->isSoftwareUpdateDownloadRunning(); }, waitMs);
    }

private slots:
    void initTestCase() { QVERIFY(m_fixture.start()); }
    void cleanupTestCase()
    {
        // The engine goes first, while the server it talks to still exists. Here it has already
        // been reset by cleanup(), so reset() has to accept being called again.
        m_engine.reset();
        m_fixture.stop();
    }
    void init()
    {
        m_fixture.reset();
        m_ready.clear();
        QVERIFY(makeEngine());
    }
    void cleanup() { m_engine.reset(); }

    // An invalid QVariant leaves the map from info() as it is, except for the checksum key, which
    // is then removed. The size column sets totalBytes through the content's length. An empty
    // logLine marks a row that must succeed.
    void validation_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("logLine");

        // These two rows pin the smallest accepted size: 99 bytes are refused, 100 go through.
        QTest::newRow("99 bytes") << "totalBytes" << QVariant() << 99 << "software update: invalid reply";
        QTest::newRow("100 bytes") << "totalBytes" << QVariant() << 100 << "";
        QTest::newRow("no version") << "version" << QVariant("") << 500 << "software update: invalid reply";
        // The path ends in a slash, so there is nothing after it to name the file by.
        QTest::newRow("no file name") << "url" << QVariant("https://packages.test/") << 500 << "software update: invalid reply";
        QTest::newRow("no checksum") << "checksum" << QVariant() << 500 << "software update: invalid reply";
        QTest::newRow("checksum not hex") << "checksum" << QVariant("zz") << 500 << "software update: invalid reply";
        // The log shows the branch in lower case, and the next row is accepted in spite of its
        // different case: branches are compared without regard to case.
        QTest::newRow("other branch") << "branch" << QVariant("HalvorenPreprod") << 500
                                      << "software update: wrong branch \"halvorenpreprod\"";
        QTest::newRow("branch in other case") << "branch" << QVariant("halvorenPROD") << 500 << "";
        QTest::newRow("same version") << "version" << QVariant("2.0.19.3647") << 500
                                      << "software update: version \"2.0.19.3647\" too old";
        QTest::newRow("older version") << "version" << QVariant("2.0.18") << 500
                                       << "software update: version \"2.0.18\" too old";
    }
    void validation()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(int, size);
        QFETCH(QString, logLine);
        const QByteArray content = package(size);
        m_fixture.routes.setPackage(packageName, content);
        QVariantMap map = info(content);
        if (key == "checksum" && !value.isValid())
            map.remove(key);
        else if (value.isValid())
            map.insert(key, value);

        // Must exist before the download starts, as a refusal is logged during the call.
        LogCapture log;
        QVERIFY(download(map));
        if (logLine.isEmpty()) {
            QCOMPARE(m_ready, QStringList(target()));
            QCOMPARE(readAll(target()), content);
        } else {
            // Compares the full list, so a second "software update:" line fails the test as well.
            // The checks below show that a refusal comes before any request is sent or file
            // written.
            QCOMPARE(log.matching(QStringLiteral("software update:")), QStringList(logLine));
            QVERIFY(m_ready.isEmpty());
            QVERIFY(m_fixture.standIn->requests().isEmpty());
            QVERIFY(!QFileInfo::exists(target()));
        }
    }

    void fullDownload_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::newRow("http") << QByteArray("http");
        QTest::newRow("https") << QByteArray("https");
    }
    void fullDownload()
    {
        QFETCH(QByteArray, scheme);
        const QByteArray content = package(300000);
        m_fixture.routes.setPackage(packageName, content);
        QVERIFY(download(info(content, scheme)));
        QCOMPARE(m_ready, QStringList(target()));
        QCOMPARE(readAll(target()), content);
        const QList<RecordedRequest> received = m_fixture.standIn->requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().scheme, scheme);
        QCOMPARE(received.first().target, QByteArray("/packages/Halvoren-2.0.20.upk?sig=1"));
        QVERIFY(!received.first().hasHeader("Range"));
    }

    // The partial file holds 1000 bytes in each row. In the 200 row they are all 'x', so keeping
    // any of them would spoil the result; in the others they are the true beginning of the
    // package.
    void resume_data()
    {
        QTest::addColumn<QByteArray>("partial");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("ready");

        const QByteArray content = package(3000);
        QTest::newRow("206 continues the file") << content.left(1000) << "range" << true;
        // A 200 to a Range request starts the file again, whatever it held.
        QTest::newRow("200 restarts the file") << QByteArray(1000, 'x') << "ignore range" << true;
        QTest::newRow("404 adds nothing") << content.left(1000) << "404" << false;
        QTest::newRow("206 from elsewhere adds nothing") << content.left(1000) << "wrong start" << false;
    }
    void resume()
    {
        QFETCH(QByteArray, partial);
        QFETCH(QString, answer);
        QFETCH(bool, ready);
        const QByteArray content = package(3000);
        if (answer != "404")
            m_fixture.routes.setPackage(packageName, content);
        m_fixture.routes.setIgnoreRange(answer == "ignore range");
        // The body is 2000 bytes from offset 0. Appended to the 1000 on disk it would make exactly
        // the announced 3000, so the size alone would not reveal the mistake; the start in
        // Content-Range does.
        if (answer == "wrong start")
            m_fixture.standIn->script("GET", MiddleTierRoutes::packagePath(packageName).toUtf8(),
                                      ScriptedAnswer(206, content.mid(0, 2000)).header("Content-Range", "bytes 0-1999/3000"));
        QVERIFY(writePartial(partial));

        QVERIFY(download(info(content)));
        const QList<RecordedRequest> received = m_fixture.standIn->requests();
        QCOMPARE(received.size(), 1);
        // The 1000 bytes on disk cover offsets 0 to 999, so the request continues at 1000.
        QCOMPARE(received.first().header("Range"), QByteArray("bytes=1000-"));
        if (ready) {
            QCOMPARE(m_ready, QStringList(target()));
            QCOMPARE(readAll(target()), content);
        } else {
            QVERIFY(m_ready.isEmpty());
            // The partial file must survive a failed attempt byte for byte, so that a later
            // download can continue from it.
            QCOMPARE(readAll(target()), partial);
        }
    }

    // A file that outgrows the announced 3000 bytes is removed, while one that stops at 2000 is
    // kept, since it can still be continued. In the last row the server is right and the 3500
    // bytes on disk are wrong.
    void wrongSize_data()
    {
        QTest::addColumn<int>("served");
        QTest::addColumn<int>("partial");
        QTest::addColumn<bool>("kept");
        QTest::newRow("more than announced") << 4000 << 0 << false;
        QTest::newRow("less than announced") << 2000 << 0 << true;
        QTest::newRow("file already larger") << 3000 << 3500 << true;
    }
    void wrongSize()
    {
        QFETCH(int, served);
        QFETCH(int, partial);
        QFETCH(bool, kept);
        const QByteArray announced = package(3000);
        const QByteArray content = package(served);
        m_fixture.routes.setPackage(packageName, content);
        if (partial > 0)
            QVERIFY(writePartial(package(partial)));
        QVERIFY(download(info(announced)));
        QVERIFY(m_fixture.standIn->requests().size() == 1);
        // A larger file is dropped and fetched from the start.
        QVERIFY(!m_fixture.standIn->requests().first().hasHeader("Range"));
        if (served == 3000) {
            QCOMPARE(m_ready, QStringList(target()));
            return;
        }
        QVERIFY(m_ready.isEmpty());
        QCOMPARE(QFileInfo::exists(target()), kept);
        if (kept)
            QCOMPARE(readAll(target()), content);
    }

    void checksumMismatchDeletesTheFile()
    {
        const QByteArray content = package(3000);
        m_fixture.routes.setPackage(packageName, content);
        QVariantMap map = info(content);
        // The size is right and only the digest differs. Unlike a short file, a complete one with
        // the wrong digest has nothing left to fetch, so it must not stay on disk.
        map.insert("checksum", md5("something else"));
        QVERIFY(download(map));
        QCOMPARE(m_fixture.standIn->requests().size(), 1);
        QVERIFY(m_ready.isEmpty());
        QVERIFY(!QFileInfo::exists(target()));
    }

    void sha256Checksum()
    {
        const QByteArray content = package(3000);
        m_fixture.routes.setPackage(packageName, content);
        QVariantMap map = info(content);
        // The map has no field that names the algorithm. The digest's length is what differs: 64
        // hex digits here, against 32 for the MD5 that info() fills in.
        map.insert("checksum", QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
        QVERIFY(download(map));
        QCOMPARE(m_ready, QStringList(target()));
    }

    void completeFileAlreadyThere_data()
    {
        QTest::addColumn<bool>("intact");
        QTest::newRow("intact: ready without traffic") << true;
        QTest::newRow("corrupt: fetched again") << false;
    }
    void completeFileAlreadyThere()
    {
        QFETCH(bool, intact);
        const QByteArray content = package(3000);
        m_fixture.routes.setPackage(packageName, content);
        // Both files have the announced 3000 bytes, so only the digest can tell the corrupt one
        // from the intact one.
        QVERIFY(writePartial(intact ? content : QByteArray(3000, 'x')));
        m_engine->downloadSoftwareUpdate(info(content));
        // The digest is taken off this thread: nothing is decided before the call returns.
        QVERIFY(m_ready.isEmpty());
        QVERIFY(m_engine->isSoftwareUpdateDownloadRunning());
        QVERIFY(QTest::qWaitFor([this] { return !m_engine->isSoftwareUpdateDownloadRunning(); }, waitMs));
        if (intact) {
            QCOMPARE(m_ready, QStringList(target()));
            // Gives a request sent late the time to reach the server, so that the empty list below
            // means something.
            QTest::qWait(50);
            QVERIFY(m_fixture.standIn->requests().isEmpty());
            return;
        }
        QCOMPARE(m_ready, QStringList(target()));
        QCOMPARE(readAll(target()), content);
        // The corrupt file is not continued, which would have asked for bytes=3000-, but fetched
        // from its beginning.
        QVERIFY(!m_fixture.standIn->requests().first().hasHeader("Range"));
    }

    // A large package would freeze the program while its digest is taken: the check runs in the
    // thread pool. With the pool held, the download ends and the event loop goes on, and the
    // package is not yet reported; it is once the pool is free.
    void digestIsTakenOffTheGuiThread()
    {
        const QByteArray content = package(3000);
        m_fixture.routes.setPackage(packageName, content);
        // Every thread of the pool waits until the end of the test (the tasks keep their own
        // hold on the semaphores: one still queued may start after the test).
        QThreadPool* pool = WorkPool::instance();
        const auto hold = std::make_shared<QSemaphore>();
        const auto held = std::make_shared<QSemaphore>();
        // Frees the pool also when a failing QVERIFY leaves the function early; otherwise its
        // threads would stay blocked for the tests that follow. Calling now() and then the
        // destructor just adds permits, and 65536 is meant to exceed the number of waiting tasks.
        struct Release {
            std::shared_ptr<QSemaphore> hold;
            void now() const { hold->release(1 << 16); }
            ~Release() { now(); }
        } release{hold};
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            pool->start([hold, held] {
                held->release();
                hold->acquire();
            });
        }
        // A task blocks its thread right after releasing held, so collecting as many permits as
        // there are threads proves that the whole pool is occupied. Without this wait a digest
        // could still find a free thread.
        QVERIFY(held->tryAcquire(threads, waitMs));

        // QSignalSpy can record the reply argument only if its type is known to the meta-type
        // system.
        qRegisterMetaType<QNetworkReply*>();
        QSignalSpy replies(m_engine.manager(), &QNetworkAccessManager::finished);
        m_engine->downloadSoftwareUpdate(info(content));
        const bool answered = replies.wait(waitMs);
        QTest::qWait(20);
        // The state is copied while the pool is held and checked after it is released: the digest
        // cannot finish before that, and the wait further down needs it to.
        const QStringList readyWhileHeld = m_ready;
        const bool runningWhileHeld = m_engine->isSoftwareUpdateDownloadRunning();
        release.now();
        QVERIFY(answered);
        QCOMPARE(readAll(target()), content);
        QVERIFY(readyWhileHeld.isEmpty());
        QVERIFY(runningWhileHeld);
        QVERIFY(QTest::qWaitFor([this] { return !m_engine->isSoftwareUpdateDownloadRunning(); }, waitMs));
        QCOMPARE(m_ready, QStringList(target()));
    }

    void oneDownloadAtATime()
    {
        const QByteArray content = package(3000);
        m_fixture.standIn->script("GET", MiddleTierRoutes::packagePath(packageName).toUtf8(),
                                  ScriptedAnswer(200, content).holdUntilReleased("package"));
        m_engine->downloadSoftwareUpdate(info(content));
        QVERIFY(m_engine->isSoftwareUpdateDownloadRunning());
        // Once the request has arrived and its answer is held back, the second call surely falls
        // into the running download. It must be ignored: one request, one report.
        QVERIFY(m_fixture.standIn->waitForRequests(1, waitMs));
        m_engine->downloadSoftwareUpdate(info(content));
        m_fixture.standIn->release("package");
        QVERIFY(QTest::qWaitFor([this] { return !m_engine->isSoftwareUpdateDownloadRunning(); }, waitMs));
        QCOMPARE(m_ready, QStringList(target()));
        QCOMPARE(m_fixture.standIn->requests().size(), 1);
    }

    void fileNameStaysInTheUpdatesFolder()
    {
        const QByteArray content = package(3000);
        // %5C is an encoded backslash, so the decoded name is "..\..\evil.upk", which climbs two
        // folders up where backslashes separate folders.
        const QByteArray rawPath = "/packages/..%5C..%5Cevil.upk";
        m_fixture.standIn->script("GET", rawPath, ScriptedAnswer(200, content));
        QVariantMap map = info(content);
        map.insert("url", m_fixture.standIn->httpsUrl() + QString::fromLatin1(rawPath));
        QVERIFY(download(map));
        const QString expected = target(sanitizeFileName(QStringLiteral("..\\..\\evil.upk")));
        QCOMPARE(m_ready, QStringList(expected));
        // The expected name comes from sanitizeFileName() too, so this separately checks that the
        // result lies directly in Updates.
        QCOMPARE(QFileInfo(expected).absolutePath(), QFileInfo(m_engine.data->path() + "/Updates").absoluteFilePath());
    }

    void engineGoneWhileDownloading()
    {
        const QByteArray content = package(3000);
        m_fixture.standIn->script("GET", MiddleTierRoutes::packagePath(packageName).toUtf8(),
                                  ScriptedAnswer(200, content).holdUntilReleased("package"));
        m_engine->downloadSoftwareUpdate(info(content));
        QVERIFY(m_fixture.standIn->waitForRequests(1, waitMs));
        // Destroys the engine while its reply is still open. The answer released afterwards must
        // neither reach the callback nor crash the program; the short wait runs the event loop so
        // that a late delivery would show.
        m_engine.reset();
        m_fixture.standIn->release("package");
        QTest::qWait(50);
        QVERIFY(m_ready.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_SoftwareUpdateDownload)
#include "tst_SoftwareUpdateDownload.moc"
