#include "AuthenticatedRequestFixture.h"

#include "Networking/XMPP/JabberID.h"

#include "Networking/MTServices/MTAnswerWatch.h"
#include "Networking/MTServices/RegisterNewTransfer.h"
#include "Networking/MTServices/RegisterTransferFiles.h"
#include "TransferRegistrationRoutes.h"
#include "Xhr/Transfers/RegistrationFileMaps.h"
#include "Xhr/Transfers/RegistrationRequests.h"
#include "Xhr/Transfers/Upload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <memory>

using namespace mtfixture;

namespace {

const QString person = userID2JabberID(QStringLiteral("bob@example.com"));
// Shares its domain with archive@morvanta below, so the rows can show that the domain alone does
// not make a K7 destination.
const QString k7Projects = QStringLiteral("projects@morvanta");

// An upload of count files below /send/root, named f<i>.bin, every third one in a nested folder.
std::unique_ptr<Upload> makeUpload(int count, const QStringList& recipients)
{
    auto upload = std::make_unique<Upload>();
    upload->setName(QStringLiteral("Holiday"));
    upload->setDescription(QStringLiteral("pictures"));
    upload->setK7UploadAgencyId(QStringLiteral("agency-7"));
    upload->setK7UploadRootFolderId(QStringLiteral("root-9"));
    // Recipients are the keys of a map, which sorts them, so the order of the list passed in is
    // lost.
    QVariantMap written;
    for (const QString& recipient : recipients)
        written.insert(recipient, QVariantMap());
    upload->setRecipients(written);
    for (int i = 0; i < count; ++i) {
        // The file gets a raw pointer to its upload, so the upload has to outlive the file's use
        // of it.
        auto file = std::make_shared<TransferFile>(upload.get());
        // Indexes 2, 5, 8 and so on go to a/b: three files give f000.bin, f001.bin and
        // a/b/f002.bin.
        const QString relative = i % 3 == 2 ? QStringLiteral("a/b") : QString();
        // Padding to three digits makes text order equal to number order, which the block test
        // relies on when it compares sorted keys.
        const QString name = QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        file->setRelativePath(relative);
        file->setFileName(QStringLiteral("/send/root/") + (relative.isEmpty() ? QString() : relative + "/") + name);
        // Sizes differ per file, so a mix-up shows (f002.bin has 1002). The 500 bytes already
        // transferred are there to prove that a registration sends 0 all the same.
        file->totalBytes = 1000 + i;
        file->transferredBytes = 500;
        upload->appendFile(file);
    }
    return upload;
}

// A body that is no JSON object gives an empty object, so the lookups of a test then yield empty
// values and its comparisons fail without a crash.
QJsonObject bodyOf(const RecordedRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Sets the static block size for one scope. A failing QCOMPARE returns from the test function at
// once, so only a destructor is sure to put the old size back for the tests that follow.
class BlockSize {
public:
    // The old size is read in the initialiser, before the body overwrites it.
    explicit BlockSize(int files) : m_saved(RegistrationFileMaps::blockSize()) { RegistrationFileMaps::setBlockSize(files); }
    ~BlockSize() { RegistrationFileMaps::setBlockSize(m_saved); }

private:
    int m_saved;
};

} // namespace

class tst_TransferRegistrationRequests : public QObject {
    Q_OBJECT
private:
    AuthenticatedRequestFixture m_fixture;
    TransferRegistrationRoutes m_routes;

    MTServices* services() const { return m_fixture.services.get(); }
    ServiceStandIn& standIn() const { return *m_fixture.middleTier.standIn; }

    // Returns the four arguments of finished: what the service holds, the error, its text, and
    // whether a copy of the request went out unanswered. The list is empty if the request did not
    // end with exactly one signal, so callers check its size before they use at().
    QVariantList registerNew(const Upload* upload)
    {
        auto* request = services()->createRegisterNewTransferRequest(
            RegistrationRequests::newTransfer(QStringLiteral("alice@example.com"), upload));
        // The spy is attached before run() starts the request, so no signal can be missed.
        QSignalSpy spy(request, &RegisterNewTransfer::finished);
        if (!RequestWaits::run(request, spy) || spy.size() != 1)
            return {};
        return spy.first();
    }

    // Returns the three arguments of finished: the count registered so far, the error and its
    // text. The offset is the number of files already registered, hence the zero-based index of
    // the first one to send.
    QVariantList registerFiles(const Upload* upload, quint64 offset)
    {
        auto* request = services()->createRegisterTransferFilesRequest(RegistrationRequests::files(upload, offset));
        QSignalSpy spy(request, &RegisterTransferFiles::finished);
        if (!RequestWaits::run(request, spy) || spy.size() != 1)
            return {};
        return spy.first();
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy can copy an argument only if its type is known by the name used in the
        // signal; without this the count would not be recorded.
        qRegisterMetaType<size_t>("size_t");
        QVERIFY(m_fixture.start());
        m_routes.install(standIn());
    }
    void cleanupTestCase() { m_fixture.stop(); }
    // Runs before each data row, not just before each test function, so rows do not see each
    // other's transfers or requests.
    void init()
    {
        m_fixture.reset();
        m_routes.reset();
    }

    // Blocks of three in place of ten thousand: the first goes with the transfer, each further
    // one starts where the middle tier's count stands.
    void registersInBlocks_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QList<int>>("offsets");
        // The log counts files from 1 and names the last one too, while offsets count from 0: with
        // 8 files, offset 3 is logged as "4 to 6" and offset 6 as "7 to 8".
        QTest::addColumn<QStringList>("logLines");
        QTest::newRow("one block exactly") << 3 << QList<int>{} << QStringList{};
        QTest::newRow("one more than a block") << 4 << QList<int>{3} << QStringList{"4 to 4"};
        QTest::newRow("two and a half blocks") << 8 << QList<int>{3, 6} << QStringList{"4 to 6", "7 to 8"};
    }
    void registersInBlocks()
    {
        QFETCH(int, files);
        QFETCH(QList<int>, offsets);
        QFETCH(QStringList, logLines);
        // Must be in place before the first registration, since that one already cuts its files to
        // a block.
        const BlockSize blocks(3);
        const auto upload = makeUpload(files, {person});
        LogCapture log;

        const QVariantList first = registerNew(upload.get());
        QCOMPARE(first.size(), 4);
        QCOMPARE(first.at(1).toInt(), 0);
        QCOMPARE(first.at(0).toMap().value("filesRegistered").toInt(), qMin(files, 3));
        size_t registered = size_t(first.at(0).toMap().value("filesRegistered").toInt());
        // The count answered is compared with the expected offset and then sent as the next one.
        // With 8 files the count goes 3, 6, 8, which takes two further requests.
        for (int offset : offsets) {
            QCOMPARE(registered, size_t(offset));
            const QVariantList answer = registerFiles(upload.get(), registered);
            QCOMPARE(answer.size(), 3);
            QCOMPARE(answer.at(1).toInt(), 0);
            registered = answer.at(0).value<size_t>();
        }
        QCOMPARE(registered, size_t(files));
        // Checks the service's side as well: a count alone would not show that each file arrived.
        QCOMPARE(m_routes.registeredFiles(upload->uniqueIDText()).size(), files);

        // Each block holds the next keys in their order, none twice.
        const QList<RecordedRequest> sent = standIn().requests();
        QCOMPARE(sent.size(), offsets.size() + 1);
        // Eight files make the blocks a/b/f002, a/b/f005, f000, then f001, f003, f004, then f006,
        // f007. QJsonObject sorts keys within one request, so comparing the joined list with its
        // sorted copy tests the order from block to block.
        QStringList keys;
        for (const RecordedRequest& request : sent)
            keys += bodyOf(request).value("files").toObject().keys();
        QStringList sorted = keys;
        sorted.sort();
        QCOMPARE(keys, sorted);
        QCOMPARE(keys.size(), files);
        // Starts at 1 because the first request registers the transfer itself and goes to another
        // path.
        for (int i = 1; i < sent.size(); ++i) {
            QCOMPARE(sent.at(i).path(), QByteArray("/v2/transfers/registerFiles"));
            QCOMPARE(bodyOf(sent.at(i)).value("uniqueID").toString(), upload->uniqueIDText());
        }
        QStringList logged;
        // Cuts just behind "files ", which is 6 characters long, and evens out the white space,
        // leaving for example "4 to 6".
        for (const QString& line : log.matching("RegisterTransferFiles: Registering files "))
            logged << line.mid(line.indexOf("files ") + 6).simplified();
        QCOMPARE(logged, logLines);
    }

    void newTransferBody()
    {
        const auto upload = makeUpload(3, {person});
        upload->setFormData({{"project", "X"}});
        QVERIFY(!registerNew(upload.get()).isEmpty());
        const RecordedRequest request = m_fixture.onlyRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path(), QByteArray("/v2/transfers/"));
        QCOMPARE(request.header("x-k7-agency"), QByteArray("agency-7"));
        const QJsonObject body = bodyOf(request);
        QCOMPARE(body.value("sender").toString(), QStringLiteral("alice@example.com"));
        QCOMPARE(body.value("receiver").toString(), QStringLiteral("bob@example.com"));
        QCOMPARE(body.value("status").toString(), QStringLiteral("pending"));
        QCOMPARE(body.value("name").toString(), QStringLiteral("Holiday"));
        QCOMPARE(body.value("description").toString(), QStringLiteral("pictures"));
        // Read through a variant as a 64-bit number, because toInt() gives its default for a value
        // outside the int range.
        QCOMPARE(body.value("started").toVariant().toLongLong(), upload->started());
        QCOMPARE(body.value("uniqueID").toString(), upload->uniqueIDText());
        // The default is true, so a missing entry fails here as much as a wrong one.
        QCOMPARE(body.value("isS3Transfer").toBool(true), false);
        QCOMPARE(body.value("formData").toObject().value("project").toString(), QStringLiteral("X"));
        const QJsonObject remote = body.value("remoteInfo").toObject();
        QCOMPARE(remote.value("remoteStatusID").toInt(), 255);
        QCOMPARE(remote.value("remoteStatus").toString(), QStringLiteral("***invalid***"));
        QCOMPARE(remote.value("transferType").toString(), QStringLiteral("unknown"));
        // The null id is written out as text. A missing entry would read as an empty string and
        // fail.
        QCOMPARE(remote.value("uniqueID").toString(), QUuid().toString());
        QVERIFY(remote.value("remoteProgress").toObject().isEmpty());
        QVERIFY(!remote.contains("objectName"));

        const QJsonObject files = body.value("files").toObject();
        // The key is relative path, slash and name; a file without a relative path has just its
        // name, with no leading slash.
        QCOMPARE(files.keys(), (QStringList{"a/b/f002.bin", "f000.bin", "f001.bin"}));
        const QJsonObject nested = files.value("a/b/f002.bin").toObject();
        QCOMPARE(nested.value("fileName").toString(), QStringLiteral("f002.bin"));
        QCOMPARE(nested.value("relativePath").toString(), QStringLiteral("a/b"));
        // The default of -1 tells a missing entry from a real 0, and the file itself stood at 500.
        QCOMPARE(nested.value("transferredBytes").toInt(-1), 0);
        QCOMPARE(nested.value("totalBytes").toInt(), 1002);
        QCOMPARE(nested.value("url").toString(),
                 QStringLiteral("s3://dummyurl_updaterequired/nons3build/p2p-upload/0/update.required"));
        // The upload does have an agency id, but its recipient is a person, so the files must not
        // carry it.
        QVERIFY(!nested.contains("agencyId"));
        QVERIFY(!nested.contains("uploadedParts"));
        QVERIFY(!nested.contains("pk"));
    }

    // Recipients are ordered by their text; only the first one decides.
    void k7DestinationMarksEveryFile_data()
    {
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<bool>("marked");
        QTest::newRow("K7 project account") << QStringList{k7Projects} << true;
        // The K7 account is among the recipients but not first in the map's order, so no file is
        // marked.
        QTest::newRow("person first, K7 later") << QStringList{person, k7Projects} << false;
        QTest::newRow("library account") << QStringList{"library@quillane"} << true;
        // Same domain as the project account, yet unmarked: the account name counts too.
        QTest::newRow("other account") << QStringList{"archive@morvanta"} << false;
        QTest::newRow("no recipients") << QStringList{} << false;
    }
    void k7DestinationMarksEveryFile()
    {
        QFETCH(QStringList, recipients);
        QFETCH(bool, marked);
        const auto upload = makeUpload(2, recipients);
        QVERIFY(!registerNew(upload.get()).isEmpty());
        const QJsonObject files = bodyOf(m_fixture.onlyRequest()).value("files").toObject();
        // Checked before the loop, which would pass without testing anything if no files had been
        // sent.
        QCOMPARE(files.size(), 2);
        for (const QJsonValue& file : files) {
            QCOMPARE(file.toObject().contains("agencyId"), marked);
            QCOMPARE(file.toObject().value("agencyId").toString(), marked ? QStringLiteral("agency-7") : QString());
            QCOMPARE(file.toObject().value("elementId").toString(), marked ? QStringLiteral("root-9") : QString());
        }
    }

    void singleFileAndMissingAgency()
    {
        const auto upload = makeUpload(1, {person});
        upload->setK7UploadAgencyId(QString());
        QVERIFY(!registerNew(upload.get()).isEmpty());
        const RecordedRequest request = m_fixture.onlyRequest();
        // Presence is tested apart from the value, because the expected value is itself empty.
        QVERIFY(request.hasHeader("x-k7-agency"));
        QCOMPARE(request.header("x-k7-agency"), QByteArray());
        const QJsonObject body = bodyOf(request);
        // A lone file outside folders puts a slash before the transfer's name; with three files,
        // as in newTransferBody, the name stays "Holiday".
        QCOMPARE(body.value("name").toString(), QStringLiteral("/Holiday"));
        QVERIFY(!body.contains("formData"));
        QCOMPARE(body.value("receiver").toString(), QStringLiteral("bob@example.com"));
    }

    // Failures the transfer has to act on: the reply's own error, and answers that do not say
    // how far the registration has got.
    void registerFilesFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        QTest::newRow("server error") << 500 << QByteArray("{}") << int(QNetworkReply::InternalServerError);
        // The HTTP status is a success in this row and the next two, so the error has to come from
        // reading the body.
        QTest::newRow("no count") << 200 << QByteArray("{\"ok\":true}") << RegisterTransferFiles::MissingCountError;
        QTest::newRow("not an object") << 200 << QByteArray("[3]") << RegisterTransferFiles::MissingCountError;
        // The sign has to be noticed before the count becomes a size_t, where -1 would turn into a
        // huge number of registered files.
        QTest::newRow("negative count") << 200 << QByteArray("{\"filesRegistered\":-1}")
                                        << RegisterTransferFiles::MissingCountError;
    }
    void registerFilesFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        const auto upload = makeUpload(2, {person});
        // The scripted answer takes the place of the installed route, so it does not matter that
        // this upload was never registered.
        standIn().script("POST", "/v2/transfers/registerFiles", ScriptedAnswer(status, body));
        const QVariantList answer = registerFiles(upload.get(), 1);
        QCOMPARE(answer.size(), 3);
        QCOMPARE(answer.at(1).toInt(), error);
        QVERIFY(!answer.at(2).toString().isEmpty());
        QCOMPARE(answer.at(0).value<size_t>(), size_t(0));
    }

    // A failure reports the reply's error; a refusal of a transfer registered already passes on
    // what the service says it holds, for the transfer to go on from.
    void newTransferFailure_data()
    {
        QTest::addColumn<bool>("registeredAlready");
        QTest::newRow("server error") << false;
        QTest::newRow("registered already") << true;
    }
    void newTransferFailure()
    {
        QFETCH(bool, registeredAlready);
        const auto upload = makeUpload(2, {person});
        // Registering the same upload first makes the call below a repeat, as both carry the same
        // uniqueID. The other row scripts a single 500 instead.
        if (registeredAlready)
            QVERIFY(!registerNew(upload.get()).isEmpty());
        else
            standIn().script("POST", "/v2/transfers/", ScriptedAnswer(500, "{\"error\": {\"message\": \"down\"}}").once());
        const QVariantList again = registerNew(upload.get());
        QCOMPARE(again.size(), 4);
        QCOMPARE(again.at(1).toInt(), int(registeredAlready ? QNetworkReply::ContentConflictError
                                                            : QNetworkReply::InternalServerError));
        // The service's reason; each copy was answered.
        QCOMPARE(again.at(2).toString(), registeredAlready ? QStringLiteral("transfer registered already")
                                                           : QStringLiteral("down"));
        QCOMPARE(again.at(3).toBool(), false);
        // Only the refusal carries data. A plain failure leaves the variant invalid, so a caller
        // can tell "holds nothing known" from "holds these files".
        QCOMPARE(again.at(0).isValid(), registeredAlready);
        if (registeredAlready) {
            const QVariantMap held = again.at(0).toMap();
            QCOMPARE(held.value("uniqueID").toString(), upload->uniqueIDText());
            QCOMPARE(held.value("filesRegistered").toInt(), 2);
        }
    }

    // Whether a copy of the registration went out and got no answer: its own answer lost past
    // the limit, or the connection closed once the service took it, which the network layer
    // answers by sending the request again, so that the service's refusal of that repeat is
    // what comes back.
    void tellsACopySentUnanswered_data()
    {
        QTest::addColumn<int>("delayMs"); // of the first answer; 0: on time, below 0: lost
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("unanswered");
        QTest::newRow("answered") << 0 << 0 << false;
        // The answer takes 2500 ms against the limit of 1000 ms set in the test, so the request
        // ends by timeout though the service has taken it.
        QTest::newRow("answered after the limit") << 2500 << int(QNetworkReply::TimeoutError) << true;
        QTest::newRow("lost with its connection") << -1 << int(QNetworkReply::ContentConflictError) << true;
    }
    void tellsACopySentUnanswered()
    {
        QFETCH(int, delayMs);
        QFETCH(int, error);
        QFETCH(bool, unanswered);
        MTAnswerWatch::setLimitMs(1000);
        const auto upload = makeUpload(2, {person});
        if (delayMs != 0)
            standIn().answerLate("POST", "/v2/transfers/", delayMs);
        const QVariantList answer = registerNew(upload.get());
        // Set back before the first check, because a failing QCOMPARE leaves the function and
        // later rows would keep the short limit.
        MTAnswerWatch::setLimitMs(0);
        QCOMPARE(answer.size(), 4);
        QCOMPARE(answer.at(1).toInt(), error);
        QCOMPARE(answer.at(3).toBool(), unanswered);
        // Holds for all three rows: even where the client sees an error, the service has the
        // transfer.
        QVERIFY(m_routes.isRegistered(upload->uniqueIDText()));
    }

    // Two files whose relative path and name agree would be one entry of "files".
    void duplicateKeys_data()
    {
        QTest::addColumn<QStringList>("paths"); // local path | relative path
        QTest::addColumn<QString>("duplicate");
        QTest::newRow("distinct") << QStringList{"/r/x/f.txt|x", "/r/y/f.txt|y"} << QString();
        QTest::newRow("same folder in two roots") << QStringList{"/r1/x/f.txt|x", "/r2/x/f.txt|x"}
                                                  << QStringLiteral("x/f.txt");
        // With no relative path the key is the bare name, so /a/f.txt and /b/f.txt collide
        // although their local paths differ.
        QTest::newRow("loose files of one name") << QStringList{"/a/f.txt|", "/b/f.txt|"} << QStringLiteral("f.txt");
    }
    void duplicateKeys()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, duplicate);
        Upload upload;
        for (const QString& entry : paths) {
            auto file = std::make_shared<TransferFile>(&upload);
            // Splits "/r1/x/f.txt|x" at the bar into local path and relative path; a trailing bar
            // gives an empty relative path.
            file->setFileName(entry.section('|', 0, 0));
            file->setRelativePath(entry.section('|', 1, 1));
            upload.appendFile(file);
        }
        const RegistrationFileMaps maps(&upload);
        // Colliding files are still counted one by one, 2 in each row, so the count does not
        // reveal a collision and duplicateKey() has to be asked.
        QCOMPARE(maps.count(), paths.size());
        QCOMPARE(maps.duplicateKey(), duplicate);
    }
};

// The test needs an event loop for its requests but no GUI. The moc output is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_TransferRegistrationRequests)
#include "tst_TransferRegistrationRequests.moc"
