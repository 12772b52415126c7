#include "MiddleTierFixture.h"

#include "Networking/MTServices/CancelRegisteredFileUpload.h"
#include "Networking/MTServices/CompleteUploadRequest.h"
#include "Networking/MTServices/GetSignedDownloadUrl.h"
#include "Networking/MTServices/GetSignedUploadUrls.h"
#include "Networking/MTServices/GetUploadedInfo.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/RegisterNewTransfer.h"
#include "Networking/MTServices/RegisterNewUpload.h"
#include "S3Routes.h"
#include "TransferRegistrationRoutes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using namespace mtfixture;

namespace {

using Maker = std::function<MTAuthenticatedServiceRequest*(MTServices*)>;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Ids as they come from the page, the middle tier and peers: a slash, a query and a fragment
// sign, an ampersand, a percent sign and non-ASCII text must all stay inside their segment.
const QString oddId = QStringLiteral("fi/le?#&%\u00e9");
// The expected bytes are written out by hand so that they do not depend on the encoder under test:
// the slash becomes %2F, the percent sign itself %25, and the accented letter its two UTF-8 bytes,
// %C3%A9.
const QByteArray oddIdEncoded = "fi%2Fle%3F%23%26%25%C3%A9";
// Left unencoded, this value would end at the ampersand and add a real isSpeedTest parameter to
// the query.
const QString oddBucket = QStringLiteral("b&isSpeedTest=true");
const QByteArray oddBucketEncoded = "b%26isSpeedTest%3Dtrue";

// Only the value matters to the callers' comparisons, which parse both sides again.
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

// The signal's one answer, as the test compares it.
QVariantMap responseMap(const GetSignedDownloadUrl::Response& response)
{
    // Turns the response into a map, so that one QCOMPARE covers all of it and a row can be
    // written as plain values. The error text is reduced to whether there is one, since its
    // wording is not part of the expectation.
    return {{"url", response.url.toString()},       {"isHttps3", response.isHttps3},
            {"error", response.error},               {"hasErrorText", !response.errorString.isEmpty()},
            {"ready", response.ready},               {"retryIn", response.retryIn},
            {"body", response.body}};
}

// The request's one result signal, whatever its arguments.
QMetaMethod finishedSignal(const QObject* request)
{
    // The dynamic meta object belongs to the request's own class, even though callers hold just a
    // base pointer. Starting at methodOffset() leaves out methods inherited from base classes. An
    // invalid QMetaMethod is returned if the class declares no such signal.
    const QMetaObject* meta = request->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() == "finished")
            return method;
    }
    return QMetaMethod();
}

} // namespace

// These let the types travel through QTest columns and QFETCH. They stand outside the unnamed
// namespace because the macro specialises a template of Qt's own at global scope.
Q_DECLARE_METATYPE(Maker)
Q_DECLARE_METATYPE(HeaderList)
Q_DECLARE_METATYPE(ScriptedAnswer)

class tst_UploadUrlRequests : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    // Declared before m_s3, so it is destroyed after it, and the folder outlives the routes that
    // store files in it.
    QTemporaryDir m_storage;
    std::unique_ptr<S3Routes> m_s3;
    TransferRegistrationRoutes m_transfers;
    StandInEngine m_engine;
    // Built from the manager that m_engine owns, so it must go before the engine does;
    // cleanupTestCase() keeps to that order.
    std::unique_ptr<MTServices> m_services;

    ServiceStandIn& standIn() const { return *m_fixture.standIn; }
    QNetworkAccessManager* manager() const { return m_engine.manager(); }

    // Runs the request and unpacks its single response. When no single answer came, the substitute
    // has error -1 together with ready false, a pair that no row of downloadUrlAnswers expects, so
    // the comparison fails there.
    GetSignedDownloadUrl::Response download(GetSignedDownloadUrl* request)
    {
        QSignalSpy spy(request, &GetSignedDownloadUrl::finished);
        if (!MiddleTierFixture::run(request, spy) || spy.size() != 1)
            return GetSignedDownloadUrl::Response{QUrl(), false, -1, QStringLiteral("no answer"), false, -1, {}};
        return spy.first().at(0).value<GetSignedDownloadUrl::Response>();
    }

private slots:
    void initTestCase()
    {
        // The order matters: the engine needs the base URL of a started fixture, the routes need a
        // valid storage folder, and the services need the engine's manager.
        QVERIFY(m_fixture.start());
        QVERIFY(m_storage.isValid());
        m_s3 = std::make_unique<S3Routes>(m_storage.path());
        m_s3->install(standIn());
        m_transfers.install(standIn());
        QVERIFY(m_engine.create(m_fixture.baseUrl("https"), QStringLiteral("uploadurls")));
        QVERIFY(m_engine);
        m_services = std::make_unique<MTServices>(*manager());
    }
    void cleanupTestCase()
    {
        m_services.reset();
        m_engine.reset();
        m_s3->shutdown();
        m_fixture.stop();
    }
    void init()
    {
        // Several tests count the requests received or expect none at all, and a script left from
        // the row before would answer in place of the routes.
        standIn().clearRequests();
        standIn().clearScripts();
        m_s3->reset();
        m_transfers.reset();
    }

    // What goes out, through the client's factories: method, raw target, headers present or
    // absent, body.
    void requestsOnTheWire_data()
    {
        // A row holds a function that makes the request, not the request itself, so that each
        // request is created and started within its own test run.
        QTest::addColumn<Maker>("make");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<HeaderList>("present");
        QTest::addColumn<QList<QByteArray>>("absent");
        QTest::addColumn<QByteArray>("body"); // JSON compared by value; empty: no body

        // The size is beyond 32 bits, so a narrowing on the way would show. It is written as a
        // double because JSON numbers are doubles here, and it is well below 2^53, so it stays
        // exact.
        const QJsonObject common{{"size", 1234567890123.0}, {"path", "sub/dir"}, {"transferId", "tr-1"}, {"limit", 6}};
        // Adds what differs per row to the common entries. Capturing by reference is enough as it
        // is called only while the rows are built; the makers capture by value, because they run
        // after this function has returned.
        auto withCommon = [&](const QJsonObject& extra) {
            QJsonObject body = common;
            // The rows pass a full local path, but only its last part may appear in the body,
            // accented letter included.
            body.insert("name", "report \u00e9.pdf");
            for (auto it = extra.begin(); it != extra.end(); ++it)
                body.insert(it.key(), it.value());
            return json(body);
        };
        const QString localName = QStringLiteral("/home/u/docs/report \u00e9.pdf");

        // For this type the id passed first goes out as "assetId". The agency is not ASCII and has
        // to arrive in the header as UTF-8, and the type also serves as the request's object name.
        QTest::newRow("K7 library attachment")
            << Maker([=](MTServices* s) {
                   return s->createK7RegisterNewAttachmentRequest("asset-7", localName, 1234567890123ULL, "sub/dir", "tr-1",
                                                "libraryAttachments", "agency \u00e9");
               })
            << QByteArray("libraryAttachments") << QByteArray("POST") << QByteArray("/v2/transfers/kelbox/files/upload")
            << HeaderList{{"x-k7-agency", "agency \xc3\xa9"}} << QList<QByteArray>{}
            << withCommon({{"type", "libraryAttachments"}, {"assetId", "asset-7"}});
        // For this type the id goes out as "fileId". A null agency does not drop the header: it is
        // sent with an empty value.
        QTest::newRow("K7 file revision, empty agency still sent")
            << Maker([=](MTServices* s) {
                   return s->createK7RegisterNewFileRevision("file-9", localName, 1234567890123ULL, "sub/dir", "tr-1",
                                                "projectFileRevision", QString());
               })
            << QByteArray("projectFileRevision") << QByteArray("POST")
            << QByteArray("/v2/transfers/kelbox/files/upload") << HeaderList{{"x-k7-agency", ""}}
            << QList<QByteArray>{} << withCommon({{"type", "projectFileRevision"}, {"fileId", "file-9"}});
        // The id x-1 is passed but appears nowhere in the expected body, since this type has no
        // key for it.
        QTest::newRow("K7 other type has no id")
            << Maker([=](MTServices* s) {
                   return s->createK7RegisterNewAttachmentRequest("x-1", localName, 1234567890123ULL, "sub/dir", "tr-1", "other",
                                                "ag");
               })
            << QByteArray("other") << QByteArray("POST") << QByteArray("/v2/transfers/kelbox/files/upload")
            << HeaderList{{"x-k7-agency", "ag"}} << QList<QByteArray>{} << withCommon({{"type", "other"}});
        // The slash in folder/1 stays as it is, because the id travels in the JSON body and not in
        // the path.
        QTest::newRow("K7 upload into a folder")
            << Maker([=](MTServices* s) {
                   return s->createK7RegisterNewUploadRequest(localName, 1234567890123ULL, "sub/dir", "tr-1", "projectFiles",
                                                "folder/1", "ag");
               })
            << QByteArray("K7RegisterNewUpload") << QByteArray("POST")
            << QByteArray("/v2/transfers/kelbox/files/upload") << HeaderList{{"x-k7-agency", "ag"}}
            << QList<QByteArray>{} << withCommon({{"type", "projectFiles"}, {"folderId", "folder/1"}});
        // No agency header belongs to this family. "saveFileIdToDb" is true with and without a
        // speed test.
        QTest::newRow("P2P speed test")
            << Maker([=](MTServices* s) {
                   return s->createP2PRegisterNewUploadRequest(localName, 1234567890123ULL, "sub/dir", "tr-1", "bucket-1",
                                                           true);
               })
            << QByteArray("P2PRegisterNewUpload") << QByteArray("POST") << QByteArray("/v2/transfers/s3/files/upload")
            << HeaderList{} << QList<QByteArray>{"x-k7-agency"}
            << withCommon({{"bucketId", "bucket-1"}, {"saveFileIdToDb", true}, {"isSpeedTest", true}});
        // Compared with the row above, "isSpeedTest" is left out altogether, not sent as false.
        QTest::newRow("P2P upload")
            << Maker([=](MTServices* s) {
                   return s->createP2PRegisterNewUploadRequest(localName, 1234567890123ULL, "sub/dir", "tr-1", "bucket-1",
                                                           false);
               })
            << QByteArray("P2PRegisterNewUpload") << QByteArray("POST") << QByteArray("/v2/transfers/s3/files/upload")
            << HeaderList{} << QList<QByteArray>{"x-k7-agency"}
            << withCommon({{"bucketId", "bucket-1"}, {"saveFileIdToDb", true}});
        // The path has "file" in the singular, unlike the other P2P routes. The one question mark
        // left bare is the one that starts the query; those inside the id are encoded.
        QTest::newRow("uploaded info")
            << Maker([=](MTServices* s) { return s->createGetUploadedInfoRequest(oddId, oddBucket); })
            << QByteArray("GetUploadedInfo") << QByteArray("HEAD")
            << QByteArray("/v2/transfers/s3/file/" + oddIdEncoded + "?bucketId=" + oddBucketEncoded) << HeaderList{}
            << QList<QByteArray>{"x-k7-agency"} << QByteArray();
        // The first argument chooses the family: true leads to the kelbox path, false to the s3
        // path.
        QTest::newRow("part URLs, K7")
            << Maker([=](MTServices* s) { return s->createGetSignedUploadUrlsRequest(true, oddId, "3"); })
            << QByteArray("GetSignedUploadUrls") << QByteArray("GET")
            << QByteArray("/v2/transfers/kelbox/files/upload/" + oddIdEncoded + "?partNumbers=3") << HeaderList{}
            << QList<QByteArray>{"x-k7-agency"} << QByteArray();
        // The list is encoded as one value, so its comma becomes %2C, and the ampersand and equals
        // sign cannot start a parameter named x.
        QTest::newRow("part URLs, P2P, a list")
            << Maker([=](MTServices* s) { return s->createGetSignedUploadUrlsRequest(false, "up-1", "1,2&x=y"); })
            << QByteArray("GetSignedUploadUrls") << QByteArray("GET")
            << QByteArray("/v2/transfers/s3/files/upload/up-1?partNumbers=1%2C2%26x%3Dy") << HeaderList{}
            << QList<QByteArray>{} << QByteArray();
        // The factory takes the file before the element, but the path has the element first: el/9
        // and then the odd id. The transfer id goes into a header and not into the URL.
        QTest::newRow("K7 download URL")
            << Maker([=](MTServices* s) { return s->createK7GetSignedDownloadUrlRequest("ag-1", oddId, "el/9", "tr \u00e9"); })
            << QByteArray("K7-DownloadInfo") << QByteArray("GET")
            << QByteArray("/v2/transfers/kelbox/files/el%2F9/" + oddIdEncoded)
            << HeaderList{{"x-k7-agency", "ag-1"}, {"transferId", "tr \xc3\xa9"}} << QList<QByteArray>{}
            << QByteArray();
        // Here "&isSpeedTest=true" appears twice in effect: encoded as part of the bucket's name,
        // and once bare as the real parameter. Only the bare one may act.
        QTest::newRow("P2P download URL, speed test")
            << Maker([=](MTServices* s) { return s->createP2PGetSignedDownloadUrlRequest(oddId, oddBucket, true); })
            << QByteArray("GetSignedDownloadUrl") << QByteArray("GET")
            << QByteArray("/v2/transfers/s3/files/" + oddIdEncoded + "?bucketId=" + oddBucketEncoded
                          + "&isSpeedTest=true")
            << HeaderList{} << QList<QByteArray>{"x-k7-agency", "transferId"} << QByteArray();
        // Without a speed test the parameter is absent, not set to false.
        QTest::newRow("P2P download URL")
            << Maker([=](MTServices* s) { return s->createP2PGetSignedDownloadUrlRequest("f-1", "b-1", false); })
            << QByteArray("GetSignedDownloadUrl") << QByteArray("GET")
            << QByteArray("/v2/transfers/s3/files/f-1?bucketId=b-1") << HeaderList{} << QList<QByteArray>{}
            << QByteArray();
        // Sorted by number ("10" after "2"), only real part numbers.
        const QVariantMap parts{{"10", "tag10"}, {"2", "b"}, {"1", "a"}, {"x", "junk"}, {"0", "zero"}};
        // A QVariantMap iterates by text, giving "0", "1", "10", "2", "x". The request has to turn
        // that into the numbers 1, 2, 10 and drop "0" and "x".
        const QJsonArray sorted{QJsonObject{{"PartNumber", 1}, {"ETag", "a"}}, QJsonObject{{"PartNumber", 2}, {"ETag", "b"}},
                                QJsonObject{{"PartNumber", 10}, {"ETag", "tag10"}}};
        QTest::newRow("complete, P2P")
            << Maker([=](MTServices* s) { return s->createCompleteUploadRequest(false, oddId, parts); })
            << QByteArray("CompleteUpload") << QByteArray("PUT")
            << QByteArray("/v2/transfers/s3/files/upload/" + oddIdEncoded) << HeaderList{} << QList<QByteArray>{}
            << json(QJsonObject{{"partList", sorted}});
        // Same body layout as for P2P; the family changes only the path.
        QTest::newRow("complete, K7")
            << Maker([=](MTServices* s) { return s->createCompleteUploadRequest(true, "up-2", QVariantMap{{"1", "a"}}); })
            << QByteArray("CompleteUpload") << QByteArray("PUT") << QByteArray("/v2/transfers/kelbox/files/upload/up-2")
            << HeaderList{} << QList<QByteArray>{}
            << json(QJsonObject{{"partList", QJsonArray{QJsonObject{{"PartNumber", 1}, {"ETag", "a"}}}}});
        // Cancelling sends a DELETE on the same path that a completion uses with PUT, and without
        // a body.
        QTest::newRow("cancel, K7")
            << Maker([=](MTServices* s) { return s->createCancelRegisteredFileUpload(true, oddId); })
            << QByteArray("CancelRegisteredFileUpload") << QByteArray("DELETE")
            << QByteArray("/v2/transfers/kelbox/files/upload/" + oddIdEncoded) << HeaderList{} << QList<QByteArray>{}
            << QByteArray();
        QTest::newRow("cancel, P2P")
            << Maker([=](MTServices* s) { return s->createCancelRegisteredFileUpload(false, "up-3"); })
            << QByteArray("CancelRegisteredFileUpload") << QByteArray("DELETE")
            << QByteArray("/v2/transfers/s3/files/upload/up-3") << HeaderList{} << QList<QByteArray>{} << QByteArray();
    }
    void requestsOnTheWire()
    {
        QFETCH(Maker, make);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(HeaderList, present);
        QFETCH(QList<QByteArray>, absent);
        QFETCH(QByteArray, body);

        MTAuthenticatedServiceRequest* request = make(m_services.get());
        QCOMPARE(request->objectName().toUtf8(), name);
        // The request destroys itself when it is done, so this spy tells when it has ended, and
        // the pointer must not be used after that.
        QSignalSpy destroyed(request, &QObject::destroyed);
        request->start();
        QVERIFY(standIn().waitForRequests(1, waitMs));
        QTRY_COMPARE_WITH_TIMEOUT(destroyed.size(), 1, waitMs);

        const QList<RecordedRequest> received = standIn().requests();
        QCOMPARE(received.size(), 1);
        const RecordedRequest& got = received.first();
        QCOMPARE(got.method, method);
        QCOMPARE(got.target, target);
        // Expected for each row, including GET, HEAD and DELETE requests that carry no body.
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
        // Presence comes first, because the expected value may be empty, as with the agency of the
        // file revision.
        for (const auto& header : present) {
            QVERIFY2(got.hasHeader(header.first), header.first.constData());
            QCOMPARE(got.header(header.first), header.second);
        }
        for (const QByteArray& header : absent)
            QVERIFY2(!got.hasHeader(header), header.constData());
        if (body.isEmpty()) {
            QVERIFY(got.body.isEmpty());
        } else {
            // Parsed on both sides, so the order of keys and the white space do not matter; the
            // layout has its own check.
            QCOMPARE(QJsonDocument::fromJson(got.body), QJsonDocument::fromJson(body));
            // The default indented layout.
            QVERIFY(got.body.contains("\n    \""));
        }
    }

    void registrationAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("error");
        QTest::addColumn<QVariantMap>("result");
        const QByteArray registered = "{\"fileId\":\"f-1\",\"isMultipart\":true,\"partSize\":50000000,\"parts\":3,"
                                      "\"urlList\":[{\"url\":\"https://s3.test/1?sig=x\",\"part\":1}],\"isS3\":true}";
        // The expected map goes through the same JSON reading as the answer, so the numbers have
        // the same variant types on both sides.
        QTest::newRow("registered") << 200 << registered << true << 0
                                    << QJsonDocument::fromJson(registered).object().toVariantMap();
        // A successful status with an unreadable body is no error: the result is a valid variant
        // holding an empty map. A caller therefore has to look for the keys it needs.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << true << 0 << QVariantMap();
        QTest::newRow("JSON array") << 200 << QByteArray("[1]") << true << 0 << QVariantMap();
        // The body is a complete registration, but the status is 500, so it must not be used: the
        // result is an invalid variant.
        QTest::newRow("server error") << 500 << registered << false << int(QNetworkReply::InternalServerError)
                                      << QVariantMap();
        QTest::newRow("bad request") << 400 << QByteArray("{}") << false
                                     << int(QNetworkReply::ProtocolInvalidOperationError) << QVariantMap();
    }
    void registrationAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(bool, valid);
        QFETCH(int, error);
        QFETCH(QVariantMap, result);
        // The same reading serves the registration and the part URLs.
        standIn().script("POST", "/v2/transfers/s3/files/upload", ScriptedAnswer(status, answer));
        standIn().script("GET", "/v2/transfers/s3/files/upload/f-1", ScriptedAnswer(status, answer));
        // Made with plain new and not deleted here; requestsOnTheWire shows that requests destroy
        // themselves when they are done. The spies keep copies of the arguments, which can still
        // be read afterwards.
        auto* registration = new RegisterNewUpload(m_services.get(), "a.bin", 10, "", "tr", "bucket", false);
        QSignalSpy registered(registration, &RegisterNewUpload::finished);
        QVERIFY(MiddleTierFixture::run(registration, registered));
        auto* urls = new GetSignedUploadUrls(m_services.get(), false, "f-1", "1");
        QSignalSpy answered(urls, &GetSignedUploadUrls::finished);
        QVERIFY(MiddleTierFixture::run(urls, answered));

        for (const QList<QVariant>& args : {registered.first(), answered.first()}) {
            // Validity separates the two kinds of empty result: valid with an empty map after a
            // success, invalid after a failure.
            const QVariant value = args.at(0).value<QVariant>();
            QCOMPARE(value.isValid(), valid);
            QCOMPARE(value.toMap(), result);
            QCOMPARE(args.at(1).toInt(), error);
            // The text must be there exactly when there is an error.
            QCOMPARE(args.at(2).toString().isEmpty(), error == 0);
        }
    }

    void uploadedInfoAnswers_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<int>("error");
        // More than 4294967295, so a 32-bit count would be cut short. The number comes from the
        // Content-Length of a HEAD answer, which has no body to measure.
        QTest::newRow("beyond 32 bits") << ScriptedAnswer(200).header("Content-Length", "13000000001")
                                        << qulonglong(13000000001ULL) << 0;
        QTest::newRow("nothing stored") << ScriptedAnswer(200) << qulonglong(0) << 0;
        QTest::newRow("unknown file") << ScriptedAnswer(404) << qulonglong(0) << int(QNetworkReply::ContentNotFoundError);
        // The length of a refusal says nothing about the stored file, so 77 must not be reported
        // as bytes uploaded.
        QTest::newRow("forbidden") << ScriptedAnswer(403).header("Content-Length", "77") << qulonglong(0)
                                   << int(QNetworkReply::ContentAccessDenied);
    }
    void uploadedInfoAnswers()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(qulonglong, bytes);
        QFETCH(int, error);
        standIn().script("HEAD", "/v2/transfers/s3/file/f-1", answer);
        auto* request = new GetUploadedInfo(m_services.get(), "f-1", "b-1");
        QSignalSpy spy(request, &GetUploadedInfo::finished);
        QVERIFY(MiddleTierFixture::run(request, spy));
        QCOMPARE(spy.first().at(0).value<qulonglong>(), bytes);
        QCOMPARE(spy.first().at(1).toInt(), error);
        QCOMPARE(spy.first().at(2).toString().isEmpty(), error == 0);
    }

    void downloadUrlAnswers_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<QVariantMap>("expected");
        // Builds a map with the same keys as responseMap(). Whether there is an error text follows
        // from the error, so rows do not state it.
        auto expect = [](const QString& url, bool https3, int error, bool ready, int retryIn, const QByteArray& body) {
            return QVariantMap{{"url", url},     {"isHttps3", https3}, {"error", error}, {"hasErrorText", error != 0},
                               {"ready", ready}, {"retryIn", retryIn}, {"body", body}};
        };
        // The encoded slash in the signature must come back as %2F: decoding it would change the
        // URL that was signed.
        const QByteArray signedUrl = "https://s3.test/bucket/f-1?X-Amz-Signature=abc%2Fdef";
        // The redirect is not followed. Its Location is the result, and the status counts as a
        // success.
        QTest::newRow("302 to storage") << ScriptedAnswer(302).header("Location", signedUrl)
                                        << expect(QString::fromLatin1(signedUrl), false, 0, true, 0, {});
        QTest::newRow("302 straight from S3")
            << ScriptedAnswer(302).header("Location", signedUrl).header("x-hv-protocol", "https3")
            << expect(QString::fromLatin1(signedUrl), true, 0, true, 0, {});
        // Only the value "https3" sets the flag; the header's mere presence does not.
        QTest::newRow("other protocol") << ScriptedAnswer(302).header("Location", signedUrl).header("x-hv-protocol", "https")
                                        << expect(QString::fromLatin1(signedUrl), false, 0, true, 0, {});
        // The Location decides, not the redirect status: a 200 that has one is read in the same
        // way.
        QTest::newRow("200 with Location") << ScriptedAnswer(200).header("Location", signedUrl)
                                           << expect(QString::fromLatin1(signedUrl), false, 0, true, 0, {});
        // The one status that gives ready as false. It has neither URL nor error, so a caller must
        // look at ready before using the URL, and can wait for the 5 taken from the header. The
        // body is passed on.
        QTest::newRow("202 not ready") << ScriptedAnswer(202, "{\"state\":\"pending\"}").header("X-K7-Retry-In", "5")
                                       << expect(QString(), false, 0, false, 5, "{\"state\":\"pending\"}");
        // Text that is no number reads as 0, still without an error.
        QTest::newRow("202 without a number") << ScriptedAnswer(202).header("X-K7-Retry-In", "soon")
                                              << expect(QString(), false, 0, false, 0, {});
        // The network layer sees no failure in these answers, so the request reports an error code
        // of its own for the missing URL.
        QTest::newRow("302 without Location")
            << ScriptedAnswer(302) << expect(QString(), false, GetSignedDownloadUrl::NoLocationError, true, 0, {});
        // The answer has the body "{}", yet the expected one is empty: the body is handed over for
        // a 202 and not here.
        QTest::newRow("200 without Location")
            << ScriptedAnswer(200, "{}") << expect(QString(), false, GetSignedDownloadUrl::NoLocationError, true, 0, {});
        // Ready stays true for failures, so it means "do not ask again later" and not "a URL is
        // there".
        QTest::newRow("404") << ScriptedAnswer(404) << expect(QString(), false, int(QNetworkReply::ContentNotFoundError),
                                                             true, 0, {});
    }
    void downloadUrlAnswers()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(QVariantMap, expected);
        // One scripted answer is given to both families, as they have to read it alike though
        // their paths differ.
        standIn().script("GET", "/v2/transfers/s3/files/f-1", answer);
        standIn().script("GET", "/v2/transfers/kelbox/files/el-1/f-1", answer);
        // The constructor's arguments choose the family: file, bucket and speed test flag for P2P;
        // agency, file, element and transfer for K7.
        const QVariantMap p2p = responseMap(download(new GetSignedDownloadUrl(m_services.get(), "f-1", "b-1", false)));
        const QVariantMap k7 =
            responseMap(download(new GetSignedDownloadUrl(m_services.get(), "ag", "f-1", "el-1", "tr-1")));
        QCOMPARE(p2p, expected);
        QCOMPARE(k7, expected);
    }

    void completionAndCancelAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("done") << 200 << 0;
        // A success without content must count as done, although there is nothing to parse.
        QTest::newRow("no content") << 204 << 0;
        QTest::newRow("unknown upload") << 404 << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("refused") << 400 << int(QNetworkReply::ProtocolInvalidOperationError);
        QTest::newRow("server error") << 500 << int(QNetworkReply::InternalServerError);
    }
    void completionAndCancelAnswers()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        // A 204 may not carry a body, so the script leaves it empty for that status.
        standIn().script("PUT", "/v2/transfers/s3/files/upload/up-1", ScriptedAnswer(status, status == 204 ? "" : "{}"));
        standIn().script("DELETE", "/v2/transfers/kelbox/files/upload/up-1",
                         ScriptedAnswer(status, status == 204 ? "" : "{}"));
        // Completion is asked for P2P and the cancel for K7, so the two requests touch both
        // families.
        auto* complete = new CompleteUploadRequest(m_services.get(), false, "up-1", QVariantMap{{"1", "a"}});
        QSignalSpy completed(complete, &CompleteUploadRequest::finished);
        QVERIFY(MiddleTierFixture::run(complete, completed));
        auto* cancel = new CancelRegisteredFileUpload(m_services.get(), true, "up-1");
        QSignalSpy cancelled(cancel, &CancelRegisteredFileUpload::finished);
        QVERIFY(MiddleTierFixture::run(cancel, cancelled));
        // These signals have no result, so the error is argument 0 and its text argument 1, one
        // place earlier than for registrations.
        for (const QList<QVariant>& args : {completed.first(), cancelled.first()}) {
            QCOMPARE(args.at(0).toInt(), error);
            QCOMPARE(args.at(1).toString().isEmpty(), error == 0);
        }
    }

    // With the transfers of the middle tier beside it, the storage registers files only of a
    // transfer the service holds, as the service does; a speed test's file belongs to none.
    void filesOfATransferNotHeldAreRefused()
    {
        m_s3->setTransfersHeld([this](const QString& id) { return m_transfers.isRegistered(id); });
        // Takes the check away on any exit, a failing QCOMPARE included. The storage keeps a
        // lambda that uses this test's routes, and roundTripThroughTheStorage registers a file for
        // tr-1, which no test registers as a transfer. The guard needs a name, as a temporary
        // would act at once.
        const auto alone = qScopeGuard([this] { m_s3->setTransfersHeld(nullptr); });
        // Returns the arguments of finished, or an empty list if the request did not end in time.
        const auto registerFile = [this](const QString& transferId, bool speedTest) {
            auto* registration =
                new RegisterNewUpload(m_services.get(), "a.bin", 10, "", transferId, "bucket", speedTest);
            QSignalSpy registered(registration, &RegisterNewUpload::finished);
            return MiddleTierFixture::run(registration, registered) ? registered.first() : QVariantList();
        };

        const QVariantList refused = registerFile("{tr-9}", false);
        // value() is used in place of at(), because at() must not be called with an index beyond
        // the end of an empty list.
        QCOMPARE(refused.value(1).toInt(), int(QNetworkReply::ContentNotFoundError));
        QCOMPARE(refused.value(2).toString(), QStringLiteral("no such transfer"));
        // A refused registration must leave no upload behind in the storage.
        QVERIFY(m_s3->uploadsOf("{tr-9}").isEmpty());
        // The id {speed} is not held either, but the flag exempts the file from the check.
        QCOMPARE(registerFile("{speed}", true).value(1).toInt(), 0);

        // The transfer is passed as a bare map with a few entries, without an Upload behind it;
        // its uniqueID has to match the id used for the files.
        const QVariantMap transfer{{"uniqueID", "{tr-9}"}, {"sender", "alice@example.com"}, {"files", QVariantMap{{"a.bin", QVariantMap()}}}};
        auto* held = new RegisterNewTransfer(m_services.get(), RegisterNewTransfer::Request{transfer, QString()});
        QSignalSpy answered(held, &RegisterNewTransfer::finished);
        QVERIFY(MiddleTierFixture::run(held, answered));
        QCOMPARE(answered.first().at(1).toInt(), 0);
        // The very call refused above. The only thing that changed is that the service now holds
        // the transfer.
        const QVariantList accepted = registerFile("{tr-9}", false);
        QCOMPARE(accepted.value(1).toInt(), 0);
        QCOMPARE(m_s3->uploadsOf("{tr-9}").size(), 1);
    }

    // The stand-in's storage end to end: register, sign, store a part, complete, fetch.
    void roundTripThroughTheStorage()
    {
        // With 4 bytes per part, a file of 6 bytes takes two parts, of 4 and 2 bytes, so a few
        // bytes are enough for a multipart upload.
        m_s3->setPartSize(4);
        auto* registration = new RegisterNewUpload(m_services.get(), "/tmp/x/six.bin", 6, "", "tr-1", "bucket/1", false);
        QSignalSpy registered(registration, &RegisterNewUpload::finished);
        QVERIFY(MiddleTierFixture::run(registration, registered));
        const QVariantMap answer = registered.first().at(0).value<QVariant>().toMap();
        const QString fileId = answer.value("fileId").toString();
        QVERIFY(m_s3->hasUpload(fileId));
        QCOMPARE(answer.value("isMultipart").toBool(), true);
        QCOMPARE(answer.value("parts").toInt(), 2);
        // The registration already signs a URL for both parts; the request below asks for part 2
        // again on its own.
        QCOMPARE(answer.value("urlList").toList().size(), 2);
        // The folder /tmp/x is cut off: the service gets just the file's name.
        QCOMPARE(m_s3->registration(fileId).value("name").toString(), QString("six.bin"));

        auto* urls = new GetSignedUploadUrls(m_services.get(), false, fileId, "2");
        QSignalSpy signedUrls(urls, &GetSignedUploadUrls::finished);
        QVERIFY(MiddleTierFixture::run(urls, signedUrls));
        const QVariantList list = signedUrls.first().at(0).value<QVariant>().toMap().value("urlList").toList();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toMap().value("part").toInt(), 2);

        // A plain manager and not the client's own: the signed URL must be enough to store a part.
        QNetworkAccessManager storage;
        QNetworkRequest put(QUrl(list.first().toMap().value("url").toString()));
        // Two bytes, what is left of 6 after a first part of 4. Part 2 is stored without part 1 on
        // purpose, for the refusal further down.
        QNetworkReply* reply = storage.put(put, QByteArray("ef"));
        QSignalSpy stored(reply, &QNetworkReply::finished);
        QVERIFY(stored.wait(waitMs));
        // The tag is the MD5 of the part in hex, with the quotation marks as part of the header's
        // value.
        QCOMPARE(reply->rawHeader("ETag"), QByteArray("\"" + QCryptographicHash::hash("ef", QCryptographicHash::Md5).toHex() + "\""));
        reply->deleteLater();

        auto* info = new GetUploadedInfo(m_services.get(), fileId, "bucket/1");
        QSignalSpy infoSpy(info, &GetUploadedInfo::finished);
        QVERIFY(MiddleTierFixture::run(info, infoSpy));
        // Counts the bytes stored so far, here those of part 2 alone, although the upload is not
        // complete.
        QCOMPARE(infoSpy.first().at(0).value<qulonglong>(), qulonglong(2));

        // Part 1 is missing: the storage refuses to complete.
        const QVariantMap parts{{"2", QString::fromLatin1(m_s3->storedParts(fileId).value(2))}};
        // The part list names only part 2, with its true tag, so the missing part is the reason
        // for the refusal.
        auto* early = new CompleteUploadRequest(m_services.get(), false, fileId, parts);
        QSignalSpy earlySpy(early, &CompleteUploadRequest::finished);
        QVERIFY(MiddleTierFixture::run(early, earlySpy));
        QCOMPARE(earlySpy.first().at(0).toInt(), int(QNetworkReply::ProtocolInvalidOperationError));

        // The refused completion has left the upload in place, so it can still be cancelled, and
        // the cancel then removes it.
        auto* cancel = new CancelRegisteredFileUpload(m_services.get(), false, fileId);
        QSignalSpy cancelled(cancel, &CancelRegisteredFileUpload::finished);
        QVERIFY(MiddleTierFixture::run(cancel, cancelled));
        QCOMPARE(cancelled.first().at(0).toInt(), 0);
        QVERIFY(!m_s3->hasUpload(fileId));

        // The signed URLs of the other family do not reach this upload.
        const QString k7Id = m_s3->createUpload(S3Routes::Layout{6, 0, 0, false}, QString(), true);
        // The id exists, but as a K7 upload. Asked for through the P2P path it is reported as not
        // found, just like an unknown one.
        auto* wrongFamily = new GetSignedUploadUrls(m_services.get(), false, k7Id, "1");
        QSignalSpy wrongSpy(wrongFamily, &GetSignedUploadUrls::finished);
        QVERIFY(MiddleTierFixture::run(wrongFamily, wrongSpy));
        QCOMPARE(wrongSpy.first().at(1).toInt(), int(QNetworkReply::ContentNotFoundError));
    }

    // A completion asked again while the first still assembles the object, as a client that was
    // restarted while its completion was out asks: both are answered as done, the object whole.
    void completionsAtOnceAssembleTheObjectOnce()
    {
        // Large enough parts that the second completion comes while the first joins them.
        const qint64 partSize = 8 * 1024 * 1024;
        // Two parts of 8388608 bytes make an object of 16777216 bytes.
        const QString fileId = m_s3->createUpload(S3Routes::Layout{2 * partSize, partSize, 2, true}, "bucket/1");
        QByteArray object;
        QNetworkAccessManager storage;
        QVariantMap etags;
        for (int part = 1; part <= 2; ++part) {
            // Part 1 is filled with 'b' and part 2 with 'c', so parts joined in the wrong order or
            // twice would differ from the expected object.
            const QByteArray body(int(partSize), char('a' + part));
            object += body;
            // The next part is sent only after this one was stored, so the tags are complete
            // before any completion starts.
            QNetworkReply* reply = storage.put(QNetworkRequest(QUrl(m_s3->signedUrl(m_fixture.baseUrl("http"), fileId, part))), body);
            QSignalSpy stored(reply, &QNetworkReply::finished);
            QVERIFY(stored.wait(waitMs));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            // Keyed by the part's number as text, the form in which CompleteUploadRequest takes
            // its part list; the tag keeps its quotation marks.
            etags.insert(QString::number(part), QString::fromLatin1(reply->rawHeader("ETag")));
            reply->deleteLater();
        }

        auto* first = new CompleteUploadRequest(m_services.get(), false, fileId, etags);
        auto* again = new CompleteUploadRequest(m_services.get(), false, fileId, etags);
        // Both spies are attached before either request starts, since the first may end while the
        // second is being waited for.
        QSignalSpy firstDone(first, &CompleteUploadRequest::finished);
        QSignalSpy againDone(again, &CompleteUploadRequest::finished);
        // Started without waiting; run() below then drives the event loop for both requests.
        first->start();
        QVERIFY(MiddleTierFixture::run(again, againDone));
        // The first may have finished during run(). wait() looks only for a further signal, so it
        // would time out in that case, and the spy's contents are checked before it.
        QVERIFY(!firstDone.isEmpty() || firstDone.wait(waitMs));
        QCOMPARE(firstDone.first().at(0).toInt(), 0);
        QCOMPARE(againDone.first().at(0).toInt(), 0);
        QVERIFY(m_s3->isCompleted(fileId));
        QFile stored(m_s3->objectPath(fileId));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // The file on disk is compared byte for byte with the joined parts, which would show a
        // part that was written twice or left out.
        QVERIFY2(stored.readAll() == object, "the object is not the two parts joined");
    }

    // A header value cannot add a header of its own.
    void headerValueCannotAddHeaders()
    {
        // The line break in the agency would end its header and start a second one if it were
        // written out as it stands.
        auto* request = new GetSignedDownloadUrl(m_services.get(), "ag\r\nX-Injected: 1", "f-1", "el-1", "tr-1");
        const GetSignedDownloadUrl::Response response = download(request);
        // The request has to end with an error and without a URL, so the value is not quietly
        // shortened and used.
        QVERIFY(response.error != 0);
        QVERIFY(response.url.isEmpty());
        for (const RecordedRequest& got : standIn().requests())
            QVERIFY(!got.hasHeader("X-Injected"));
    }

    // File ids come from peers. Qt folds dot segments, so "" , "." and ".." would reach another
    // route (".." of a cancel is a DELETE of the whole folder): never sent, ends with an error.
    void idThatIsNoSegmentEndsWithAnError_data()
    {
        QTest::addColumn<Maker>("make");
        QTest::addColumn<int>("errorArgument"); // -1: the error of a download URL response
        using IdMaker = std::function<MTAuthenticatedServiceRequest*(MTServices*, const QString&)>;
        // The number is the place of the error in each finished signal: 0 where the signal has no
        // result, 1 where a result precedes it, -1 where it sits inside a response. The K7
        // download appears twice because its file and its element are both path segments.
        const QList<std::tuple<const char*, IdMaker, int>> factories{
            {"cancel", [](MTServices* s, const QString& id) { return s->createCancelRegisteredFileUpload(false, id); }, 0},
            {"K7 download file",
             [](MTServices* s, const QString& id) { return s->createK7GetSignedDownloadUrlRequest("ag", id, "el-1", "tr-1"); },
             -1},
            {"K7 download element",
             [](MTServices* s, const QString& id) { return s->createK7GetSignedDownloadUrlRequest("ag", "f-1", id, "tr-1"); },
             -1},
            {"P2P download",
             [](MTServices* s, const QString& id) { return s->createP2PGetSignedDownloadUrlRequest(id, "b-1", false); },
             -1},
            {"uploaded info", [](MTServices* s, const QString& id) { return s->createGetUploadedInfoRequest(id, "b-1"); }, 1},
            {"part URLs", [](MTServices* s, const QString& id) { return s->createGetSignedUploadUrlsRequest(true, id, "1"); }, 1},
            {"complete",
             [](MTServices* s, const QString& id) {
                 // The part list is a proper one, so the id is the only thing wrong with this
                 // request.
                 return s->createCompleteUploadRequest(false, id, QVariantMap{{"1", "a"}});
             },
             0},
        };
        for (const auto& [name, make, errorArgument] : factories) {
            // Seven factories with three ids each give 21 rows; a null QString stands for the
            // empty id.
            for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
                // Copied to a variable of its own because a C++17 lambda cannot capture a
                // structured binding. The maker then holds copies of factory and id, which it
                // needs, as the table is gone when the test runs.
                const IdMaker factory = make;
                QTest::addRow("%s, \"%s\"", name, qPrintable(id))
                    << Maker([factory, id](MTServices* s) { return factory(s, id); }) << errorArgument;
            }
        }
    }
    void idThatIsNoSegmentEndsWithAnError()
    {
        QFETCH(Maker, make);
        QFETCH(int, errorArgument);
        MTAuthenticatedServiceRequest* request = make(m_services.get());
        // The static type is the common base class, and the finished signals differ in their
        // arguments, so the signal is looked up at run time and not named by a member pointer.
        const QMetaMethod signal = finishedSignal(request);
        QVERIFY(signal.isValid());
        QSignalSpy finished(request, signal);
        // The error has to arrive through the normal signal after the start, so callers need no
        // second way of handling a bad id.
        QVERIFY(MiddleTierFixture::run(request, finished));
        QCOMPARE(finished.size(), 1);
        // Reads the error where the row says it is. For -1 it is taken out of the download
        // response, and is then compared like the others.
        const QVariant error = errorArgument < 0
            ? QVariant(finished.first().at(0).value<GetSignedDownloadUrl::Response>().error)
            : finished.first().at(errorArgument);
        // The same code that a 400 from the service gives, so the error alone does not tell
        // whether the id was turned down before sending.
        QCOMPARE(error.toInt(), int(QNetworkReply::ProtocolInvalidOperationError));
        // The point of the test: an error alone could also come from another route's answer, while
        // an empty record shows that no request left the client.
        QVERIFY(standIn().requests().isEmpty());
    }
};

// Creates the application object whose event loop drives the network traffic and the waits of the
// signal spies.
QTEST_MAIN(tst_UploadUrlRequests)
#include "tst_UploadUrlRequests.moc"
