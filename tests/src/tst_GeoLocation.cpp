/*
 * Runs GeoLocation look-ups against a local /ip route and checks the coordinates handed to the
 * callback, where infinity stands for a value that could not be obtained. The route answers from
 * the server's thread with m_status and m_body, which lookUp() sets under the mutex before it
 * starts a request. The callbacks turn each pair into text, so the data rows can state their
 * expectations as strings. The tests do not delete the look-ups; two of them check that the object
 * disappears by itself.
 */
#include "Networking/MTServices/MiddleTierFixture.h"

#include "GeoLocation.h"

#include <QNetworkAccessManager>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace mtfixture;

class tst_GeoLocation : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ServiceStandIn> m_standIn;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;

    // Infinity of either sign becomes "inf"; other values keep up to six significant digits, so
    // -13.25 stays "-13.25".
    static QString text(double value) { return std::isinf(value) ? QStringLiteral("inf") : QString::number(value); }

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
        m_standIn = std::make_unique<ServiceStandIn>();
        QVERIFY(m_standIn->start());
        // Registered once for all rows: the handler reads the fields on each request, so a row
        // only has to change them.
        m_standIn->addRoute("GET", "/ip", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(m_mutex);
            response.status = m_status;
            response.set_content(m_body, "application/json");
        });
    }
    void cleanupTestCase() { m_standIn->stop(); }

    void lookUp_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("latitude");
        QTest::addColumn<QString>("longitude");
        QTest::newRow("both") << 200 << QByteArray(R"({"latitude": 52.5, "longitude": -13.25})") << "52.5" << "-13.25";
        // The coordinates are judged separately: a missing longitude does not discard the
        // latitude.
        QTest::newRow("no longitude") << 200 << QByteArray(R"({"latitude": 52.5})") << "52.5" << "inf";
        // A number inside a string is not converted, so "52.5" in quotes counts as absent, as null
        // does.
        QTest::newRow("not numbers") << 200 << QByteArray(R"({"latitude": "52.5", "longitude": null})") << "inf"
                                     << "inf";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "inf" << "inf";
        QTest::newRow("empty") << 200 << QByteArray() << "inf" << "inf";
        // The body holds usable numbers, which must be ignored because of the status.
        QTest::newRow("failed request") << 500 << QByteArray(R"({"latitude": 1, "longitude": 2})") << "inf" << "inf";
    }
    void lookUp()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, latitude);
        QFETCH(QString, longitude);
        {
            // The lock must end with this block. Held during the wait below, it would block the
            // route's handler and no answer would come.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status = status;
            m_body = body.toStdString();
        }
        // Drops what earlier rows recorded, so the count of 1 below covers this look-up alone.
        m_standIn->clearRequests();
        QNetworkAccessManager manager;
        QStringList results;
        // The QPointer turns null once the object is destroyed, which is how its end is observed.
        QPointer<GeoLocation> lookup = new GeoLocation(&manager, m_standIn->httpUrl() + "/ip",
                                                       [&results](double lat, double lon) {
                                                           results << text(lat) + ' ' + text(lon);
                                                       });
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, waitMs);
        QCOMPARE(results.first(), latitude + ' ' + longitude);
        // One look-up, then gone.
        QTRY_VERIFY_WITH_TIMEOUT(lookup.isNull(), waitMs);
        const QList<RecordedRequest> requests = m_standIn->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("GET"));
        // Only the prefix is compared; it contains the application name set in initTestCase().
        QVERIFY(requests.first().header("User-Agent").startsWith("HVDA_HalvorenProd/"));
    }

    void withoutManagerAtOnce()
    {
        QStringList results;
        QPointer<GeoLocation> lookup = new GeoLocation(nullptr, m_standIn->httpUrl() + "/ip",
                                                       [&results](double lat, double lon) {
                                                           results << text(lat) + ' ' + text(lon);
                                                       });
        // Compared without running the event loop, so the callback must have been called inside
        // the constructor. The deletion may come later, hence the wait below.
        QCOMPARE(results, QStringList{"inf inf"});
        QTRY_VERIFY_WITH_TIMEOUT(lookup.isNull(), waitMs);
    }

    void untrustedCertificateFails()
    {
        // Nothing is ignored: the stand-in's test CA is not trusted here.
        LogCapture log;
        QNetworkAccessManager manager;
        QStringList results;
        new GeoLocation(&manager, m_standIn->httpsUrl() + "/ip", [&results](double lat, double lon) {
            results << text(lat) + ' ' + text(lon);
        });
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, waitMs);
        QCOMPARE(results.first(), QString("inf inf"));
        // Any failed request would give "inf inf"; the log line shows that the certificate was the
        // reason.
        QVERIFY(!log.matching("GeoLocation: SSL error: ").isEmpty());
    }
};

QTEST_MAIN(tst_GeoLocation)
#include "tst_GeoLocation.moc"
