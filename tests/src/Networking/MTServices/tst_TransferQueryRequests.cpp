#include "AuthenticatedRequestFixture.h"

#include "Networking/MTServices/GetFormAssociationRequest.h"
#include "Networking/MTServices/IncomingTransfersRequest.h"
#include "Networking/MTServices/NewTransferRequest.h"
#include "Networking/MTServices/RedirectURLRequest.h"
#include "Networking/MTServices/TransferDetailsRequest.h"
#include "Networking/MTServices/UploadCreditReservationRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUrlQuery>

using namespace mtfixture;

class tst_TransferQueryRequests : public QObject {
    Q_OBJECT
private:
    // Shared by all rows and reset before each one; onlyRequest depends on that, as a request left
    // from an earlier row would be a second one.
    AuthenticatedRequestFixture m_fixture;

    MTServices* services() const { return m_fixture.services.get(); }
    ServiceStandIn& standIn() const { return *m_fixture.middleTier.standIn; }

    // The target of the only request, with the one expected error answer scripted first.
    void scriptFailure(const QByteArray& method, const QByteArray& path, int status, const QByteArray& body)
    {
        // Zero scripts nothing and leaves the route's own answer in place; a negative status drops
        // the connection instead of answering. It has to be called before the request runs.
        if (status)
            standIn().script(method, path, status < 0 ? ScriptedAnswer().drop() : ScriptedAnswer(status, body));
    }

private slots:
    void initTestCase() { QVERIFY(m_fixture.start()); }
    void cleanupTestCase() { m_fixture.stop(); }
    void init() { m_fixture.reset(); }

    void incomingTransfers_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("status"); // 0: the route's own answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("count");
        QTest::newRow("50, all three") << 50 << 0 << QByteArray() << true << 3;
        QTest::newRow("2, the first two") << 2 << 0 << QByteArray() << true << 2;
        // A success without the list counts as an empty list, not as a failure.
        QTest::newRow("no transfers key") << 50 << 200 << QByteArray("{}") << true << 0;
        // The body does hold a transfer; the expected count of 0 shows that the content of a
        // failed answer is not passed on.
        QTest::newRow("500") << 50 << 500 << QByteArray("{\"transfers\":[{}]}") << false << 0;
    }
    void incomingTransfers()
    {
        QFETCH(int, size);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(int, count);
        scriptFailure("GET", "/transfers/incoming", status, body);
        // Set up before the request is built, so that a line written from its construction onwards
        // is caught.
        LogCapture log;
        auto* request = new IncomingTransfersRequest(services(), size);
        // Asked before the run; the request is not touched afterwards, since it may be gone by
        // then.
        QVERIFY(request->isMuted());
        QSignalSpy spy(request, &IncomingTransfersRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toBool(), ok);
        const QVariantList transfers = spy.first().at(1).toList();
        QCOMPARE(transfers.size(), count);
        // With no transfers there is no first element to look at.
        if (count)
            QCOMPARE(transfers.first().toMap().value("id").toString(), QStringLiteral("incoming-1"));
        // Compared byte for byte, order of the parameters included: size 2 gives
        // /transfers/incoming?size=2&page=1&sort=started&order=desc.
        QCOMPARE(m_fixture.onlyRequest().target,
                 "/transfers/incoming?size=" + QByteArray::number(size) + "&page=1&sort=started&order=desc");
        // Muted: only a failure is written.
        QVERIFY(log.matching(QStringLiteral("IncomingTransfers execute:")).isEmpty());
        QVERIFY(log.matching(QStringLiteral("IncomingTransfers finished:")).isEmpty());
        QCOMPARE(log.matching(QStringLiteral("IncomingTransfers error:")).size(), ok ? 0 : 1);
    }

    void transferDetails_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("files");
        // Also supplies the path to script, which is the part in front of the query.
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("fileCount"); // -1: an empty map
        QTest::newRow("plain id") << "t-1" << 3 << QByteArray("/transfers/t-1?filesNumber=3&filesPage=1") << 0
                                  << QByteArray() << true << 3;
        // Left as it is, the slash would split the id into two path segments and address something
        // else.
        QTest::newRow("slash in the id") << "a/b" << 1 << QByteArray("/transfers/a%2Fb?filesNumber=1&filesPage=1")
                                         << 0 << QByteArray() << true << 1;
        // The id is encoded as UTF-8 bytes, so é becomes %C3%A9, and the space becomes %20 rather
        // than a plus sign.
        QTest::newRow("UTF-8 and space") << QStringLiteral("é x") << 2
                                         << QByteArray("/transfers/%C3%A9%20x?filesNumber=2&filesPage=1") << 0
                                         << QByteArray() << true << 2;
        // With ?, = and & encoded, the id cannot bring in a query of its own: one file comes back,
        // not 999.
        QTest::newRow("query in the id") << "t?filesNumber=999&x=" << 1
                                         << QByteArray("/transfers/t%3FfilesNumber%3D999%26x%3D?filesNumber=1&filesPage=1")
                                         << 0 << QByteArray() << true << 1;
        // A success without the transfer is still reported as ok, with an empty map.
        QTest::newRow("no transfer key") << "t-2" << 1 << QByteArray("/transfers/t-2?filesNumber=1&filesPage=1") << 200
                                         << QByteArray("{}") << true << -1;
        // Here the map is empty in spite of the transfer in the body, because the status is an
        // error.
        QTest::newRow("404") << "t-3" << 1 << QByteArray("/transfers/t-3?filesNumber=1&filesPage=1") << 404
                             << QByteArray("{\"transfer\":{\"id\":\"t-3\"}}") << false << -1;
    }
    void transferDetails()
    {
        QFETCH(QString, id);
        QFETCH(int, files);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(int, fileCount);
        // The first question mark is the start of the query, as one inside an id is written %3F in
        // the target.
        const int query = target.indexOf('?');
        scriptFailure("GET", target.left(query), status, body);
        auto* request = new TransferDetailsRequest(services(), id, files);
        QSignalSpy spy(request, &TransferDetailsRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(m_fixture.onlyRequest().target, target);
        QCOMPARE(spy.first().at(0).toBool(), ok);
        const QVariantMap transfer = spy.first().at(1).toMap();
        // For these rows only the flag and the empty map matter; there is no id or file list to
        // compare.
        if (fileCount < 0) {
            QVERIFY(transfer.isEmpty());
            return;
        }
        // The middle tier read the whole id as one segment.
        QCOMPARE(transfer.value("id").toString(), id);
        QCOMPARE(transfer.value("files").toList().size(), fileCount);
    }

    void transferIdThatIsNoSegmentIsNeverSent_data()
    {
        QTest::addColumn<QString>("id");
        // An empty id would leave the path at /transfers/, with no transfer named.
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << ".";
        // URL resolution removes dot segments, so /transfers/.. would end up at the root instead
        // of at a transfer.
        QTest::newRow("dot-dot") << "..";
    }
    void transferIdThatIsNoSegmentIsNeverSent()
    {
        QFETCH(QString, id);
        auto* refused = new TransferDetailsRequest(services(), id, 1);
        // The spy is attached after construction and still has to see one finished, so the refusal
        // must not be reported from within the constructor.
        QSignalSpy refusedSpy(refused, &TransferDetailsRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(refused, refusedSpy));
        QCOMPARE(refusedSpy.size(), 1);
        QCOMPARE(refusedSpy.first().at(0).toBool(), false);
        // An ordinary request follows, and it has to be the only one recorded. That proves the
        // refused one sent nothing, without waiting for something not to happen.
        auto* next = new TransferDetailsRequest(services(), QStringLiteral("t-1"), 1);
        QSignalSpy nextSpy(next, &TransferDetailsRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(next, nextSpy));
        QCOMPARE(m_fixture.onlyRequest().target, QByteArray("/transfers/t-1?filesNumber=1&filesPage=1"));
    }

    void newTransfer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("warning");
        // The expected warning goes with the status: a mailing that succeeds writes none, a
        // refused one writes exactly one.
        QTest::newRow("mailed") << 0 << false;
        QTest::newRow("500") << 500 << true;
    }
    void newTransfer()
    {
        QFETCH(int, status);
        QFETCH(bool, warning);
        scriptFailure("POST", "/mail/newtransfer", status, "{}");
        // QMap orders by key, so the files are expected as a.txt, b.txt, big.bin although b.txt is
        // inserted first. The recipients are a list and keep their order, zed before bob.
        QMap<QString, qint64> files;
        files.insert(QStringLiteral("b.txt"), 10);
        files.insert(QStringLiteral("a.txt"), 5);
        // More than 32 bits can hold (4294967296 is the limit), so a size cut short on its way
        // would change the number.
        files.insert(QStringLiteral("big.bin"), 5000000000LL);
        LogCapture log;
        auto* request = new NewTransferRequest(services(), QStringLiteral("uuid-1"), QStringLiteral("Alice"),
                                               QStringLiteral("Émile"), QStringLiteral("alice@example.com"),
                                               {QStringLiteral("zed@example.com"), QStringLiteral("bob@example.com")},
                                               files);
        // Taken before start, so that it turns null when the request deletes itself; that is how
        // the test learns that the request is done.
        const QPointer<QObject> guard(request);
        request->start();
        QVERIFY(standIn().waitForRequests(1, waitMs));
        // The log is read only after the deletion, by which time a warning about the answer has
        // been written.
        QVERIFY(AuthenticatedRequestFixture::waitDeleted(guard));
        const RecordedRequest got = m_fixture.onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, QByteArray("POST /mail/newtransfer"));
        // The sizes are expected as JSON strings, "5000000000" and not a number. The literal is
        // converted to UTF-8 because of the É in the last name.
        const QByteArray expected = QStringLiteral(
            R"({"uuid":"uuid-1","from":"alice@example.com","firstName":"Alice","lastName":"Émile",)"
            R"("to":["zed@example.com","bob@example.com"],)"
            R"("files":[{"name":"a.txt","size":"5"},{"name":"b.txt","size":"10"},{"name":"big.bin","size":"5000000000"}]})")
                                        .toUtf8();
        QVERIFY2(sameJson(got.body, expected), got.body.constData());
        const QStringList warnings = log.matching(QStringLiteral("NewTransferRequest: error is"));
        QCOMPARE(warnings.size(), warning ? 1 : 0);
        // The failure shows in the log alone, and the line has to end in the HTTP status.
        if (warning)
            QVERIFY(warnings.first().endsWith(QStringLiteral(" 500")));
    }

    void creditReservation_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("status"); // 0: the route's own answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message"); // for a failed reply: what follows the error text
        QTest::addColumn<QString>("expiresAt");
        QTest::newRow("reserved") << qint64(5000) << 0 << QByteArray() << true << QStringLiteral("reservation-")
                                  << QStringLiteral("2030-01-01T00:00:00.000Z");
        QTest::newRow("beyond the credit") << qint64(5000000000LL) << 0 << QByteArray() << false
                                           << QStringLiteral(" - Not enough upload credit") << QString();
        // Numbers in place of strings are accepted and turned into plain decimal text, "42" and
        // "1700000000".
        QTest::newRow("numeric id and expiry") << qint64(1) << 200
                                               << QByteArray(R"({"reservation":{"_id":42,"expiresAt":1700000000}})")
                                               << true << QStringLiteral("42") << QStringLiteral("1700000000");
        // Without an id there is no reservation to use, so a 200 still fails, with a fixed text,
        // and the expiry that was sent is not passed on.
        QTest::newRow("reservation without an id") << qint64(1) << 200
                                                   << QByteArray(R"({"reservation":{"expiresAt":"x"}})") << false
                                                   << QStringLiteral("network error") << QString();
        // The body is no JSON, so nothing follows the separator, but the separator itself stays.
        QTest::newRow("500 without a message") << qint64(1) << 500 << QByteArray("oops") << false
                                               << QStringLiteral(" - ") << QString();
        // The message has to come through as it is. If it were put through QString::arg with more
        // arguments to follow, its %1 and %2 would be taken for places to fill.
        QTest::newRow("message with placeholders") << qint64(1) << 409
                                                   << QByteArray(R"({"error":{"message":"%1 %2 held"}})") << false
                                                   << QStringLiteral(" - %1 %2 held") << QString();
    }
    void creditReservation()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(QString, expiresAt);
        scriptFailure("POST", "/reservations", status, body);
        auto* request = new UploadCreditReservationRequest(services(), QStringLiteral("transfer-1"), bytes);
        QSignalSpy spy(request, &UploadCreditReservationRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        const RecordedRequest got = m_fixture.onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, QByteArray("POST /reservations"));
        const QJsonObject sent = QJsonDocument::fromJson(got.body).object().value("reservation").toObject();
        QCOMPARE(sent.value("transferId").toString(), QStringLiteral("transfer-1"));
        // The amount goes out as a JSON number, unlike the sizes in the mail request, which are
        // strings.
        QVERIFY(sent.value("bytesRequested").isDouble());
        // A double holds whole numbers exactly up to 2^53, so 5000000000 comes back unchanged.
        QCOMPARE(qint64(sent.value("bytesRequested").toDouble()), bytes);

        QCOMPARE(spy.first().at(0).toBool(), ok);
        const QString text = spy.first().at(1).toString();
        // Three ways to compare: a made-up id by its beginning, a failed reply by its ending, and
        // the rest, the scripted ids and the fixed error text, as a whole.
        if (ok && status == 0) {
            QVERIFY(text.startsWith(message));
        } else if (!ok && message.startsWith(QLatin1String(" - "))) {
            // The reply's error text, then the middle tier's message.
            QVERIFY2(text.endsWith(message), qPrintable(text));
            // The ending alone would also match a text made of nothing but the separator and the
            // message. Being longer and not starting with the separator shows that the error text
            // stands in front.
            QVERIFY(text.size() > message.size());
            QVERIFY(!text.startsWith(QLatin1String(" - ")));
        } else {
            QCOMPARE(text, message);
        }
        QCOMPARE(spy.first().at(2).toString(), expiresAt);
    }

    void formAssociation_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain id") << "assoc-1"
                                  << QByteArray("/associations/instance/getConversionFileData?associationId=assoc-1") << 0
                                  << true;
        // The & would start a second associationId and the # would cut off the rest as a fragment;
        // encoded as %26 and %23 they stay part of one value.
        QTest::newRow("id with another parameter")
            << "a&associationId=evil#x"
            << QByteArray("/associations/instance/getConversionFileData?associationId=a%26associationId%3Devil%23x")
            << 0 << true;
        QTest::newRow("404") << "gone" << QByteArray("/associations/instance/getConversionFileData?associationId=gone")
                             << 404 << false;
    }
    void formAssociation()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(bool, valid);
        // The body matters only for the 404 row. It carries an associationId, and the result must
        // be invalid all the same.
        scriptFailure("GET", "/associations/instance/getConversionFileData", status, "{\"associationId\":\"x\"}");
        auto* request = new GetFormAssociationRequest(services(), id);
        QSignalSpy spy(request, &GetFormAssociationRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(m_fixture.onlyRequest().target, target);
        // There is no separate flag: a failure is reported as an invalid QVariant.
        const QVariant result = spy.first().at(0).value<QVariant>();
        QCOMPARE(result.isValid(), valid);
        if (valid) {
            // The route repeats the id it was asked for, so this confirms that the whole value was
            // read as one parameter.
            QCOMPARE(result.toMap().value("associationId").toString(), id);
            QVERIFY(result.toMap().value("conversionFile").toString().startsWith("data:"));
        }
    }

    void redirectUrl_data()
    {
        // Held as an int and cast when the request is built, so the enum itself need not be a
        // column type.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("url");
        // The address is percent-encoded, then turned into Base64, and the Base64 is
        // percent-encoded again for the query, so a trailing = appears as %3D.
        QTest::addColumn<QByteArray>("parameter");
        QTest::addColumn<QString>("location"); // what the stand-in redirects to
        const QString signature = AccountK7TransferRoutes::signatureQuery;
        QTest::newRow("upload, space and UTF-8")
            << 0 << QStringLiteral("https://storage.standin.test/bucket/a file é.bin?x=1")
            << QByteArray("aHR0cHM6Ly9zdG9yYWdlLnN0YW5kaW4udGVzdC9idWNrZXQvYSUyMGZpbGUlMjAlQzMlQTkuYmluP3g9MQ%3D%3D")
            << "https://storage.standin.test/bucket/a%20file%20%C3%A9.bin?x=1&" + signature;
        // Chosen so that the Base64 holds its three special characters, which show up as %2B, %2F
        // and %3D.
        QTest::newRow("download, Base64 with + / =")
            << 1 << QStringLiteral("https://s.test/ab?a=>?")
            << QByteArray("aHR0cHM6Ly9zLnRlc3QvYWI%2FYT0%2BPw%3D%3D") << "https://s.test/ab?a=>?&" + signature;
    }
    void redirectUrl()
    {
        QFETCH(int, kind);
        QFETCH(QString, url);
        QFETCH(QByteArray, parameter);
        QFETCH(QString, location);
        auto* request = new RedirectURLRequest(services(), url, RedirectURLRequest::Kind(kind));
        // The address is kept as it was given; the encoding applies only to what is sent.
        QCOMPARE(request->url(), url);
        QSignalSpy spy(request, &RedirectURLRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        const RecordedRequest got = m_fixture.onlyRequest();
        const QByteArray path = kind == 0 ? "/redirectSignedUrl/upload" : "/redirectSignedUrl/download";
        QCOMPARE(got.method + ' ' + got.target, "GET " + path + "?url=" + parameter);
        // This address may hold a bare >, as in the second row, which strict parsing would refuse.
        QCOMPARE(spy.first().at(0).toUrl(), QUrl(location, QUrl::TolerantMode));
        QCOMPARE(spy.first().at(1).toInt(), 0);
        QVERIFY(spy.first().at(2).toString().isEmpty());
    }

    void redirectAnswers_data()
    {
        // A redirect answer is turned into three values for finished: the target address, an error
        // code and an error text.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("location"); // empty: none
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("error");
        QTest::newRow("302 to an absolute address")
            << 302 << QByteArray("https://s3.standin.test/b/k?sig=1") << "https://s3.standin.test/b/k?sig=1" << 0;
        QTest::newRow("302 to a relative address") << 302 << QByteArray("/signed/k?sig=2") << "BASE/signed/k?sig=2" << 0;
        QTest::newRow("302 without Location") << 302 << QByteArray() << QString() << int(QNetworkReply::ProtocolFailure);
        // A success is no use without an address, so it is the same protocol failure as a redirect
        // that names none.
        QTest::newRow("200 without Location") << 200 << QByteArray() << QString() << int(QNetworkReply::ProtocolFailure);
        // The error status wins: the Location sent along with it is not reported.
        QTest::newRow("500") << 500 << QByteArray("https://s3.standin.test/b/k") << QString()
                             << int(QNetworkReply::InternalServerError);
        QTest::newRow("404") << 404 << QByteArray() << QString() << int(QNetworkReply::ContentNotFoundError);
    }
    void redirectAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        QFETCH(QString, url);
        QFETCH(int, error);
        ScriptedAnswer answer(status);
        // The header is left out altogether for an empty value, so these rows test a missing
        // Location and not an empty one.
        if (!location.isEmpty())
            answer.header("Location", location);
        standIn().script("GET", "/redirectSignedUrl/download", answer);
        auto* request = new RedirectURLRequest(services(), QStringLiteral("https://s.test/f"), RedirectURLRequest::Download);
        QSignalSpy spy(request, &RedirectURLRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        // Leaves the other rows as they are, since they do not contain BASE.
        url.replace(QStringLiteral("BASE"), standIn().httpsUrl());
        QCOMPARE(spy.first().at(0).toUrl(), QUrl(url));
        QCOMPARE(spy.first().at(1).toInt(), error);
        // A text is expected with every error, and none with a success.
        QCOMPARE(spy.first().at(2).toString().isEmpty(), error == 0);
    }

    // The stand-in recovers the address the client encoded, whatever bytes it holds.
    void redirectParameterRoundTrip_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("recovered");
        QTest::newRow("ASCII") << "https://s.test/k?x=1&y=2" << "https://s.test/k?x=1&y=2";
        // Characters that a URL cannot hold come back percent-encoded, tab as %09 and newline as
        // %0A, so the recovered address differs from the one given.
        QTest::newRow("tab and newline") << "https://s.test/a\tb\nc" << "https://s.test/a%09b%0Ac";
        QTest::newRow("non-ASCII") << QStringLiteral("https://s.test/ü/日本") << "https://s.test/%C3%BC/%E6%97%A5%E6%9C%AC";
        // A sequence that is encoded already must not be encoded again, or %20 would come back as
        // %2520.
        QTest::newRow("percent stays") << "https://s.test/a%20b" << "https://s.test/a%20b";
    }
    void redirectParameterRoundTrip()
    {
        QFETCH(QString, url);
        QFETCH(QString, recovered);
        // The encoding is tested directly, without sending a request.
        const QByteArray parameter = RedirectURLRequest::encodeUrlParameter(url);
        for (const char byte : parameter)
            QVERIFY(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%").contains(byte));
        // The layers come off in the reverse order: first the percent-encoding of the query, as a
        // server does when reading a parameter, then the Base64 inside it.
        QCOMPARE(AccountK7TransferRoutes::decodeRedirectParameter(QByteArray::fromPercentEncoding(parameter)), recovered);
    }
};

QTEST_GUILESS_MAIN(tst_TransferQueryRequests)
#include "tst_TransferQueryRequests.moc"
