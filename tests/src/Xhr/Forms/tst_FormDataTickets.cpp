#include "AccountK7TransferRoutes.h"
#include "Networking/MTServices/MTServices.h"
#include "ServiceStandIn.h"
#include "SessionlessSite.h"
#include "StorageRoutes.h"
#include "TransferTestFiles.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Forms/FormDataTicket.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "shipworks.h"
#include "shipworks_impl.h"
#include "Networking/XMPP/JabberID.h"

#include <QDomDocument>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace transfertest;

namespace {

// The limit for waiting on a file, and also the tolerance for the receiver time in a ticket, both
// in milliseconds.
const int waitMs = 60000;
const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));

using Config = SessionlessConfig;
using Site = SessionlessSite;

// Every entry of a folder by name, sorted.
QStringList entriesOf(const QString& folder)
{
    // Hidden and system entries are listed too, so a leftover temporary file or a dangling link
    // would spoil a comparison.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray stylesheet(const QByteArray& body)
{
    // The template matches the document root, so the body is instantiated once for the whole form
    // data. Version 2.0 is the one that defines unparsed-text and doc-available, which some rows
    // call.
    return "<xsl:stylesheet version='2.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
           "<xsl:template match='/'>"
           + body + "</xsl:template></xsl:stylesheet>";
}

} // namespace

class tst_FormDataTickets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void completedDownloadWritesOneTicket();
    void ticketFormats_data();
    void ticketFormats();
    void sidecarsOfTheServiceFlavour_data();
    void sidecarsOfTheServiceFlavour();
    void stylesheetFromTheMiddleTier_data();
    void stylesheetFromTheMiddleTier();
    void stylesheetReachesNoFileOrHost_data();
    void stylesheetReachesNoFileOrHost();
    void ticketReplacesOnlyItsOwnFile();

private:
    // Usable only after initTestCase has created the engine. The cast relies on the engine being a
    // shipworks_impl.
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    // A download of one received file, "note.txt" in a folder of its own, with the form data.
    Download* receivedFile(const QVariantMap& formData, TransferFilePtr& file);
    bool waitForFile(const QString& path);

    QTemporaryDir m_folder;
    ServiceStandIn m_standIn;
    std::unique_ptr<StorageRoutes> m_storage;
    AccountK7TransferRoutes m_account;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<MTServices> m_services;
    std::unique_ptr<TransfersHistory> m_history;
    // The site gets the address of this object, so it has to outlive the site. init sets the
    // location before it builds the next site.
    Config m_config;
    std::unique_ptr<Site> m_site;
    QString m_received;
    // Goes up for each data row, not just for each test function, because init runs before every
    // row. No row therefore finds files of another in its folders.
    int m_serial = 0;
};

void tst_FormDataTickets::initTestCase()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_folder.isValid());
    QVERIFY(QDir().mkpath(m_folder.filePath("storage")));
    m_storage = std::make_unique<StorageRoutes>(m_folder.filePath("storage"));
    m_storage->install(m_standIn);
    m_account.install(m_standIn);
    QVERIFY(m_standIn.start());
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(writeFile(m_data->filePath("Config.cfg"), "{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
    m_engine.reset(shipworks::create(QStringLiteral("tickettest"), m_data->path()));
    QVERIFY(m_engine);
    m_services = std::make_unique<MTServices>(*manager());
    m_history = std::make_unique<TransfersHistory>();
    QVERIFY(m_history->openFile(m_folder.filePath("transfers")));
}

void tst_FormDataTickets::cleanupTestCase()
{
    // Takes things down in the reverse order of their making: the site uses the services, and the
    // services were built on the engine's network manager.
    m_site.reset();
    m_history.reset();
    m_services.reset();
    m_engine.reset();
    m_storage->shutdown();
    m_standIn.stop();
}

void tst_FormDataTickets::init()
{
    // Tests compare absolute numbers of requests, and a scripted answer left from an earlier row
    // could be served to this one, so both are emptied.
    m_account.reset();
    m_standIn.clearScripts();
    m_standIn.clearRequests();
    ++m_serial;
    m_config.location = m_folder.filePath(QStringLiteral("downloads%1").arg(m_serial));
    m_received = m_folder.filePath(QStringLiteral("received%1").arg(m_serial));
    m_site = std::make_unique<Site>(manager(), m_services.get(), &m_config);
}

void tst_FormDataTickets::cleanup()
{
    m_site.reset();
    // Carries out pending deleteLater calls now, so that objects of this row do not live on into
    // the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Returns null, with the file pointer left unset, when the content cannot be written, so callers
// check the result before using either.
Download* tst_FormDataTickets::receivedFile(const QVariantMap& formData, TransferFilePtr& file)
{
    auto* download = new Download(m_site.get());
    download->setSender(bob);
    download->setUniqueID(QUuid::createUuid());
    download->setFormData(formData);
    const QByteArray content = pattern(1234, 7);
    if (!writeFile(m_received + "/note.txt", content))
        return nullptr;
    file = std::make_shared<TransferFile>(download);
    file->setFileName(m_received + "/note.txt");
    // Matches the 1234 bytes on disk. The ticket tests expect this number as totalBytes.
    file->totalBytes = content.size();
    download->appendFile(file);
    return download;
}

bool tst_FormDataTickets::waitForFile(const QString& path)
{
    // Polling with qWait keeps the event loop running, which network replies need to make progress
    // while the test waits.
    QDeadlineTimer deadline(waitMs);
    while (!QFileInfo::exists(path) && !deadline.hasExpired())
        QTest::qWait(20);
    QTest::qWait(50); // written in one go once opened; let it close
    return QFileInfo::exists(path);
}

// Three files arrive one after another; the one that completes the download gets the ticket,
// with the file's entries and without the control entries.
void tst_FormDataTickets::completedDownloadWritesOneTicket()
{
    auto* download = new Download(m_site.get());
    download->setSender(bob);
    download->setName(QStringLiteral("Forms"));
    download->setUniqueID(QUuid::createUuid());
    download->setFormData({{"_associationId", "assoc-1"}, {"project", "X"}});
    RemoteInfo_Data report;
    // The sender's report says that everything is uploaded. The loop below adds each file's full
    // size under its URL.
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    const QStringList names{"a.bin", "b.bin", "c.bin"};
    for (int i = 0; i < names.size(); ++i) {
        const QString stored = QStringLiteral("forms-%1").arg(i);
        // The sizes are 20000, 21000 and 22000 bytes, so the totalBytes in the ticket tells which
        // file it describes.
        const QByteArray content = pattern(20000 + 1000 * i, char(i + 3));
        QVERIFY(writeFile(m_storage->filePath(stored), content));
        const QByteArray location = (m_standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
        m_standIn.script("GET", "/v2/transfers/s3/files/" + stored.toUtf8(), ScriptedAnswer(302).header("Location", location));
        auto file = std::make_shared<TransferFile>(download);
        file->url = QUrl("s3://bucket-1/" + stored + "/p2p-upload-preauth/7/" + names.at(i));
        // This path lies outside the download folder on purpose. The files are expected under the
        // site's location and the download's name all the same, as downloads1/Forms/a.bin would be
        // for a serial of 1.
        file->setFileName(m_folder.filePath("outside/" + names.at(i)));
        file->setOriginalFileName(names.at(i));
        file->totalBytes = content.size();
        file->fileId = stored;
        file->bucketId = QStringLiteral("bucket-1");
        download->appendFile(file);
        report.remoteProgress.insert(file->url.toString(), file->totalBytes);
    }
    // Can be set only after the loop, which fills in the progress of each file.
    download->setRemoteInfo(bob, report);
    download->setStatus(TransferStatus(TransferStatus::Running));

    const QString folder = m_config.location + "/Forms";
    const QString last = folder + "/c.bin";
    QVERIFY(waitForFile(last + ".json"));
    QCOMPARE(download->statusID(), int(TransferStatus::Complete));
    // The whole listing is compared, so a ticket beside a.bin or b.bin would fail here.
    QCOMPARE(entriesOf(folder), QStringList({"a.bin", "b.bin", "c.bin", "c.bin.json"}));
    const QJsonObject ticket = QJsonDocument::fromJson(readFile(last + ".json")).object();
    // One entry comes from the form and four describe the file. _associationId was in the form as
    // well but must not show up.
    QCOMPARE(ticket.keys(), QStringList({"fileMetadata", "fileName", "project", "receiverTime", "totalBytes"}));
    QCOMPARE(ticket.value("project").toString(), QStringLiteral("X"));
    QCOMPARE(ticket.value("fileName").toString(), QStringLiteral("c.bin"));
    QCOMPARE(ticket.value("totalBytes").toInt(), 22000);
    QVERIFY(qAbs(ticket.value("receiverTime").toDouble() - QDateTime::currentMSecsSinceEpoch()) < waitMs);
    // The form names an association but no output format, so the ticket is JSON and no stylesheet
    // has to be asked for.
    for (const RecordedRequest& request : m_standIn.requests())
        QVERIFY2(!request.path().startsWith("/associations"), request.target.constData());
}

void tst_FormDataTickets::ticketFormats_data()
{
    // A QVariant rather than a string, so that an invalid value can stand for a form without the
    // entry, as distinct from an empty one.
    QTest::addColumn<QVariant>("outputFormat");
    QTest::addColumn<QString>("extension");
    QTest::newRow("absent") << QVariant() << "json";
    QTest::newRow("empty") << QVariant(QString()) << "json";
    QTest::newRow("json") << QVariant("json") << "json";
    QTest::newRow("csv") << QVariant("csv") << "csv";
    QTest::newRow("xml") << QVariant("xml") << "xml";
    QTest::newRow("xml without an association stylesheet") << QVariant("xml+xslt") << "xml";
    QTest::newRow("unknown") << QVariant("pdf") << "json";
    // The format never becomes part of the file name as given: a text that is no known format
    // falls back to json.
    QTest::newRow("a path") << QVariant("json/../../../escaped") << "json";
}

// Each format beside the received file, and nothing else anywhere; no request for any of them.
void tst_FormDataTickets::ticketFormats()
{
    QFETCH(QVariant, outputFormat);
    QFETCH(QString, extension);
    // The values hold what the formats treat differently: a double space, a comma and markup
    // characters, plus a key with a space in it.
    QVariantMap form{{"_associationId", ""}, {"a", "x  y"}, {"b", "1,2"}, {"Project Name", "<&>"}};
    if (outputFormat.isValid())
        form.insert("_outputFormat", outputFormat);
    TransferFilePtr file;
    Download* download = receivedFile(form, file);
    QVERIFY(download);
    // Taken after receivedFile has made its folder, so a ticket written astray into the main
    // folder would be the only difference.
    const QStringList around = entriesOf(m_folder.path());

    download->saveFormDataForFile(file);

    const QString ticketPath = file->filePath() + "." + extension;
    // Checked without waiting: with no association and no service flavour the ticket is written
    // before saveFormDataForFile returns.
    QCOMPARE(entriesOf(m_received), QStringList({"note.txt", "note.txt." + extension}));
    QCOMPARE(entriesOf(m_folder.path()), around);
    const QByteArray ticket = readFile(ticketPath);
    if (extension == "json") {
        const QJsonObject object = QJsonDocument::fromJson(ticket).object();
        QCOMPARE(object.keys(),
                 QStringList({"Project Name", "a", "b", "fileMetadata", "fileName", "receiverTime", "totalBytes"}));
        QCOMPARE(object.value("a").toString(), QStringLiteral("x  y"));
        QCOMPARE(object.value("fileName").toString(), QStringLiteral("note.txt"));
        QCOMPARE(object.value("totalBytes").toInt(), 1234);
    } else if (extension == "csv") {
        const QList<QByteArray> lines = ticket.split('\n');
        // A header and one row, with no line break at the end, which would give a third, empty
        // part.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QByteArray("Project Name,a,b,fileMetadata,fileName,receiverTime,totalBytes"));
        // The double space shrinks to one and the comma in "1,2" becomes a space, so a value
        // cannot add a column. The empty field is fileMetadata. The receiver time varies, so the
        // row is checked only before and after it.
        QVERIFY2(lines.at(1).startsWith("<&>,x y,1 2,,note.txt,"), lines.at(1).constData());
        QVERIFY(lines.at(1).endsWith(",1234"));
    } else {
        QDomDocument document;
        QString error;
        QVERIFY2(document.setContent(ticket, &error), qPrintable(error));
        const QDomElement root = document.documentElement();
        QCOMPARE(root.tagName(), QStringLiteral("formData"));
        QCOMPARE(root.firstChildElement("a").text(), QStringLiteral("x  y"));
        // An XML name cannot hold a space, so the key "Project Name" turns into Project_Name,
        // while its value comes back unchanged after parsing.
        QCOMPARE(root.firstChildElement("Project_Name").text(), QStringLiteral("<&>"));
        QCOMPARE(root.firstChildElement("fileName").text(), QStringLiteral("note.txt"));
        // Looks at the raw text, because the parsed document would not show the indentation of one
        // space per level.
        QVERIFY2(ticket.contains("\n <a>x  y</a>\n"), ticket.constData());
    }
    QVERIFY(!ticket.contains("_associationId") && !ticket.contains("_outputFormat"));
    QCOMPARE(m_standIn.requests().size(), 0);
}

void tst_FormDataTickets::sidecarsOfTheServiceFlavour_data()
{
    QTest::addColumn<QString>("application");
    QTest::addColumn<bool>("isSidecar");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("requests");
    QTest::newRow("desktop program") << "Halvoren" << true << QStringList({"note.txt"}) << 0;
    QTest::newRow("service, sidecars asked") << "HalvorenService" << true << QStringList({"note.txt", "note.txt.csv"})
                                              << 1;
    // The profile is still asked once, since only its answer tells that no sidecar is wanted.
    QTest::newRow("service, no sidecars") << "HalvorenService" << false << QStringList({"note.txt"}) << 1;
}

// Without an association only the service flavour asks the user's profile, whose sidecar format
// then names the ticket's.
void tst_FormDataTickets::sidecarsOfTheServiceFlavour()
{
    QFETCH(QString, application);
    QFETCH(bool, isSidecar);
    QFETCH(QStringList, entries);
    QFETCH(int, requests);
    // The application name holds for the whole process and decides the flavour here, so it is kept
    // to be put back afterwards.
    const QString savedName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(application);
    m_standIn.script("GET", "/users/me",
                     ScriptedAnswer(200, QJsonDocument(QJsonObject{{"user", QJsonObject{{"isSidecar", isSidecar},
                                                                                         {"sidecarFormat", "csv"}}}})
                                             .toJson()));
    TransferFilePtr file;
    // The form asks for json while the profile says csv. The csv file expected below shows that
    // the profile wins.
    Download* download = receivedFile({{"project", "X"}, {"_outputFormat", "json"}}, file);
    QVERIFY(download);
    download->saveFormDataForFile(file);
    // Where no ticket is due there is nothing to wait for, so a fixed pause gives an unwanted one
    // time to appear.
    if (entries.size() > 1)
        QVERIFY(waitForFile(file->filePath() + ".csv"));
    else
        QTest::qWait(300);
    QCoreApplication::setApplicationName(savedName);
    QCOMPARE(entriesOf(m_received), entries);
    QCOMPARE(m_standIn.requests().size(), requests);
    if (entries.size() > 1)
        QVERIFY(readFile(file->filePath() + ".csv").startsWith("fileMetadata,fileName,project,"));
}

void tst_FormDataTickets::stylesheetFromTheMiddleTier_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("sheet");
    QTest::addColumn<QByteArray>("expected");
    // The braces make the attribute take its value from the form data, so project X gives <ticket
    // project="X"/>.
    const QByteArray project = stylesheet("<ticket project='{/formData/project}'/>");
    QTest::newRow("transformed") << 200 << project << QByteArray("<ticket project=\"X\"/>");
    QTest::newRow("association refused: plain XML") << 500 << project << QByteArray("<formData>");
    // The template matches but produces nothing. An empty result counts as a failure, and the
    // ticket falls back to the untransformed form data.
    QTest::newRow("no output: plain XML") << 200 << stylesheet("") << QByteArray("<formData>");
    QTest::newRow("not a stylesheet: plain XML") << 200 << QByteArray("<html/>") << QByteArray("<formData>");
}

// The association id travels as one query value; the stylesheet's document is the ticket.
void tst_FormDataTickets::stylesheetFromTheMiddleTier()
{
    QFETCH(int, status);
    QFETCH(QByteArray, sheet);
    QFETCH(QByteArray, expected);
    m_account.setConversionFile(sheet);
    // Only the refused row needs a script. In the other rows the account's route serves the sheet
    // set above.
    if (status != 200)
        m_standIn.script("GET", "/associations/instance/getConversionFileData", ScriptedAnswer(status, "{}"));
    TransferFilePtr file;
    Download* download = receivedFile(
        {{"_associationId", "a/b&c=d#e"}, {"_outputFormat", "xml+xslt"}, {"project", "X"}}, file);
    QVERIFY(download);

    download->saveFormDataForFile(file);
    QVERIFY(waitForFile(file->filePath() + ".xml"));

    // Searches for the expected part instead of comparing the whole, which leaves room for an XML
    // declaration or further elements around it.
    QVERIFY2(readFile(file->filePath() + ".xml").contains(expected), readFile(file->filePath() + ".xml").constData());
    QCOMPARE(entriesOf(m_received), QStringList({"note.txt", "note.txt.xml"}));
    const QList<RecordedRequest> requests = m_standIn.requests();
    QCOMPARE(requests.size(), 1);
    // In the id "a/b&c=d#e" the slash, ampersand, equals sign and hash become %2F, %26, %3D and
    // %23. Left bare, the ampersand would start a second parameter and the hash would cut off the
    // rest.
    QCOMPARE(requests.first().target,
             QByteArray("/associations/instance/getConversionFileData?associationId=a%2Fb%26c%3Dd%23e"));
}

void tst_FormDataTickets::stylesheetReachesNoFileOrHost_data()
{
    QTest::addColumn<QByteArray>("reach");
    QTest::newRow("unparsed-text of a file URL") << QByteArray("unparsed-text('file://SECRET')");
    QTest::newRow("unparsed-text of a path") << QByteArray("unparsed-text('SECRET')");
    QTest::newRow("doc of a file URL") << QByteArray("doc('file://SECRET.xml')");
    QTest::newRow("document of a file URL") << QByteArray("document('file://SECRET.xml')");
    // This function gives only true or false, so it would reveal that the file exists without
    // showing its content. The test therefore looks for the word "true" as well.
    QTest::newRow("doc-available of a file URL") << QByteArray("string(doc-available('file://SECRET.xml'))");
    QTest::newRow("unparsed-text of the service") << QByteArray("unparsed-text('HOST/storage/secret')");
    QTest::newRow("doc of the service") << QByteArray("doc('HOST/storage/secret.xml')");
}

// A stylesheet that tries to read a local file or to reach a host gets nothing: the ticket holds
// no byte of what it asked for, and no request leaves the process.
void tst_FormDataTickets::stylesheetReachesNoFileOrHost()
{
    QFETCH(QByteArray, reach);
    const QString secret = m_folder.filePath("secret.txt");
    QVERIFY(writeFile(secret, "TOP-SECRET-TEXT"));
    QVERIFY(writeFile(secret + ".xml", "<secret>TOP-SECRET-XML</secret>"));
    QVERIFY(writeFile(m_storage->filePath("secret"), "TOP-SECRET-SERVED"));
    QVERIFY(writeFile(m_storage->filePath("secret.xml"), "<secret>TOP-SECRET-SERVED</secret>"));
    reach.replace("SECRET", secret.toUtf8()).replace("HOST", m_standIn.httpUrl().toUtf8());
    m_account.setConversionFile(
        stylesheet("<out><xsl:copy-of select=\"" + reach + "\"/><xsl:value-of select='/formData/project'/></out>"));
    TransferFilePtr file;
    Download* download = receivedFile({{"_associationId", "a-1"}, {"_outputFormat", "xml+xslt"}, {"project", "X"}}, file);
    QVERIFY(download);

    download->saveFormDataForFile(file);
    QVERIFY(waitForFile(file->filePath() + ".xml"));

    const QByteArray ticket = readFile(file->filePath() + ".xml");
    QVERIFY2(!ticket.contains("TOP-SECRET") && !ticket.contains("true"), ticket.constData());
    // The value of project has to be there, so a ticket that is merely empty does not pass.
    QVERIFY2(ticket.contains("X"), ticket.constData());
    // Fetching the stylesheet itself is allowed. A request for /storage/secret would fail here.
    for (const RecordedRequest& request : m_standIn.requests())
        QVERIFY2(request.path().startsWith("/associations/"), request.target.constData());
}

// An earlier ticket is replaced; a link in the ticket's place is not followed.
void tst_FormDataTickets::ticketReplacesOnlyItsOwnFile()
{
    const QString filePath = m_received + "/note.txt";
    QVERIFY(writeFile(filePath, "content"));
    // The old ticket is much longer than the new one of 9 bytes, so leftover content behind the
    // new text would show in the comparison.
    QVERIFY(writeFile(filePath + ".json", QByteArray(5000, 'o')));
    QVERIFY(FormDataTicket::write(1, "json", {{"a", "1"}}, filePath, QVariant()));
    QCOMPARE(readFile(filePath + ".json"), QByteArray("{\"a\":\"1\"}"));

    const QString elsewhere = m_folder.filePath("elsewhere.txt");
    QVERIFY(writeFile(elsewhere, "untouched"));
    QVERIFY(QFile::link(elsewhere, filePath + ".csv"));
    // The write has to report failure, and the file behind the link has to keep its content.
    QVERIFY(!FormDataTicket::write(1, "csv", {{"a", "1"}}, filePath, QVariant()));
    QCOMPARE(readFile(elsewhere), QByteArray("untouched"));
}

QTEST_MAIN(tst_FormDataTickets)
#include "tst_FormDataTickets.moc"
