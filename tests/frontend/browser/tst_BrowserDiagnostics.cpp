#include "BrowserStand.h"
#include "DemoServices.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"

#include <QDnsLookup>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {
QString rowStatus(const QString& check)
{
    return QStringLiteral("(function () { var r = document.querySelector('.hv-network-row[data-check=\"%1\"]'); "
                          "return r ? r.querySelector('.hv-check-status').textContent.trim() : null; })()").arg(check);
}

// What the speed display shows, label by label.
const QString speedFigures = QStringLiteral(
    "JSON.stringify(Array.prototype.reduce.call(document.querySelectorAll('.hv-speed-figures .hv-figure'),"
    " function (all, f) { all[f.querySelector('span').textContent.trim()] = f.querySelector('b').textContent.trim();"
    " return all; }, {}))");

// The two rows that look past the demo's loopback services: DNS resolves the client service of a
// public messaging provider (the demo's messaging host is an address), and the protocol row
// connects to the storage bucket's public host. They pass only where the Internet answers.
bool publicNameResolves()
{
    QDnsLookup lookup(QDnsLookup::SRV, QStringLiteral("_xmpp-client._tcp.jabber.org"));
    QEventLoop loop;
    QObject::connect(&lookup, &QDnsLookup::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    lookup.lookup();
    loop.exec();
    return lookup.isFinished() && lookup.error() == QDnsLookup::NoError;
}

bool publicStorageAnswers(const QString& bucketId)
{
    QTcpSocket socket;
    socket.connectToHost(bucketId + QStringLiteral(".s3.amazonaws.com"), 443);
    return socket.waitForConnected(30000);
}

QString passedWhen(bool yes)
{
    return yes ? QStringLiteral("Passed") : QStringLiteral("Failed");
}
} // namespace

// A demo user's connection check and speed test in the real program, against the demo's services
// as scripts/run starts them (its --services mode): an update check without error, every row of
// the check as those services can answer it, and speed figures from the bytes the speed test moved.
class tst_BrowserDiagnostics : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand; // only for the program's user; the services are the demo's
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;

    void openPreferences()
    {
        QVERIFY(m_ann->page().click(QStringLiteral(".hv-menu-settings a")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_ann->errorString()));
    }

    void openConnectionCheck()
    {
        openPreferences();
        DevToolsClient& page = m_ann->page();
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.hv-check-connection')")));
        QVERIFY(page.click(QStringLiteral(".hv-check-connection")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.hv-diagnostics-panel .hv-run-network')")));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem(), m_services.standInCaPem()}, &error), qPrintable(error));
        m_ann = std::make_unique<ProgramUser>(m_stand, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password"));
        m_ann->setEngineConfig(m_services.engineConfig());
        // As scripts/run starts a demo user's program: the update host through the stand-in's proxy.
        QVERIFY(!m_services.updateProxy().isEmpty());
        m_ann->setEnvironment(QStringLiteral("https_proxy"), m_services.updateProxy());
        m_ann->setEnvironment(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1,localhost"));
        ProgramUser::Options options;
        options.signInAutomatically = true;
        QVERIFY2(m_ann->start(options), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views"), 120000),
                 qPrintable(m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000))));
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("!!document.querySelector('.hv-status-circle.status-online')"), 60000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
    }

    void cleanupTestCase()
    {
        ProgramUser::quitAll({&m_ann});
        m_services.stop();
    }

    void cleanup()
    {
        m_services.failIfStandInEnded();
    }

    // The update check goes to the build's own middle tier, which the demo's stand-in answers:
    // the preferences say the program is up to date, with no error.
    void aHealthyStartShowsNoUpdateError()
    {
        openPreferences();
        DevToolsClient& page = m_ann->page();
        const QString message = QStringLiteral("(document.querySelector('.hv-update-message') || {textContent: ''}).textContent.trim()");
        const bool upToDate = page.waitFor(message + QStringLiteral(" === 'Your Halvoren is up to date!'"), 60000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("preferences-update")).isEmpty());
        QVERIFY2(upToDate, qPrintable(page.evaluate(message).toString() + QStringLiteral("\n")
                                      + QString::fromUtf8(m_ann->output().right(3000))));
        QVERIFY(!m_ann->output().contains("CheckUpdateRequest::handleRequestFinished"));
    }

    // Each row as the demo can answer it: what runs on loopback passes, the download check with
    // the file its upload check stored; the two rows that need the Internet pass only with it.
    void connectionCheckAnswersEveryRow()
    {
        openConnectionCheck();
        DevToolsClient& page = m_ann->page();
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('.hv-network-row').length")).toInt(), 7);
        QVERIFY(page.click(QStringLiteral(".hv-run-network")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-run-network').textContent.trim() === 'Test in progress'")));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-run-network').textContent.trim() === 'Check my network'"),
                              180000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
        // The last result shows 200 ms after the one before it.
        QTest::qWait(500);
        QVERIFY(!m_ann->screenshot(QStringLiteral("connection-check")).isEmpty());

        const QString bucket = QJsonDocument::fromJson(m_services.engineConfig())
                                   .object().value(QStringLiteral("buckets")).toObject()
                                   .value(QStringLiteral("autoBucket")).toObject().value(QStringLiteral("_id")).toString();
        QVERIFY(!bucket.isEmpty());
        const QList<QPair<QString, QString>> expected = {
            {QStringLiteral("LOCAL_NETWORK_CONNECTION"), QStringLiteral("Passed")},
            {QStringLiteral("DNS"), passedWhen(publicNameResolves())},
            {QStringLiteral("AUTHENTICATION_CONNECTION"), QStringLiteral("Passed")},
            {QStringLiteral("HALVOREN_NETWORK"), QStringLiteral("Passed")},
            {QStringLiteral("PROTOCOL_CONNECTION"), passedWhen(publicStorageAnswers(bucket))},
            {QStringLiteral("UPLOAD"), QStringLiteral("Passed")},
            {QStringLiteral("DOWNLOAD"), QStringLiteral("Passed")},
        };
        for (const auto& row : expected)
            QVERIFY2(page.evaluate(rowStatus(row.first)).toString() == row.second,
                     qPrintable(row.first + QStringLiteral(": ") + page.evaluate(rowStatus(row.first)).toString()
                                + QStringLiteral(" instead of ") + row.second + QStringLiteral("\n")
                                + QString::fromUtf8(m_ann->output().right(4000))));
    }

    // The demo's storage moves the speed test's bytes within seconds: live, peak and average
    // figures still come from them, never 0 B/s.
    void speedTestFiguresComeFromTheBytesMoved()
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.hv-diagnostics-panel .hv-start-speed')")));
        QVERIFY(page.click(QStringLiteral(".hv-start-speed")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-start-speed').textContent.trim() === 'Test in progress'")));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-start-speed').textContent.trim() === 'Start speed test'"),
                              180000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
        QVERIFY(!m_ann->screenshot(QStringLiteral("speed-test-done")).isEmpty());
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-speed-result').offsetParent === null")).toBool(), true);
        const QVariantMap shown = QJsonDocument::fromJson(page.evaluate(speedFigures).toString().toUtf8()).toVariant().toMap();
        for (const QString& label : {QStringLiteral("Upload"), QStringLiteral("Peak upload speed"),
                                     QStringLiteral("Average upload speed"), QStringLiteral("Download"),
                                     QStringLiteral("Peak download speed"), QStringLiteral("Average download speed")}) {
            const QString value = shown.value(label).toString();
            QVERIFY2(value.endsWith(QStringLiteral("B/s")) && value != QStringLiteral("0 B/s"),
                     qPrintable(label + QStringLiteral(": ") + value));
        }
    }

    // Storage that takes a second for each megabyte of a part: the upload test reaches its time
    // limit before its file is stored, so no download can run. The upload figures are those
    // measured; the download figures say that they were not measured and why, never 0 B/s.
    // Slows the demo's storage for the rest of the run: the last test function.
    void slowUplinkSaysWhyThereIsNoDownloadFigure()
    {
        QCOMPARE(m_services.armStorageFault("{\"kind\": \"slow\", \"value\": 1000000, \"count\": -1}"), 204);
        DevToolsClient& page = m_ann->page();
        const QString start = QStringLiteral("document.querySelector('.hv-diagnostics-panel .hv-start-speed')");
        if (!page.evaluate(QStringLiteral("!!%1 && %1.offsetParent !== null").arg(start)).toBool())
            openConnectionCheck();
        QVERIFY(page.waitFor(QStringLiteral("!!%1 && %1.offsetParent !== null").arg(start)));
        QVERIFY(page.click(QStringLiteral(".hv-start-speed")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-start-speed').textContent.trim() === 'Test in progress'")));
        // Figures while the slowed upload runs.
        QVERIFY2(page.waitFor(QStringLiteral("/[1-9].*B\\/s$/.test(document.querySelector('.hv-upload-now b').textContent.trim())"),
                              30000),
                 qPrintable(page.evaluate(speedFigures).toString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("slow-upload-running")).isEmpty());
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-start-speed').textContent.trim() === 'Start speed test'"),
                              180000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
        QVERIFY(!m_ann->screenshot(QStringLiteral("slow-upload-done")).isEmpty());

        const QVariantMap shown = QJsonDocument::fromJson(page.evaluate(speedFigures).toString().toUtf8()).toVariant().toMap();
        for (const QString& label : {QStringLiteral("Upload"), QStringLiteral("Peak upload speed"),
                                     QStringLiteral("Average upload speed")}) {
            const QString value = shown.value(label).toString();
            QVERIFY2(value.endsWith(QStringLiteral("B/s")) && value != QStringLiteral("0 B/s"),
                     qPrintable(label + QStringLiteral(": ") + value));
        }
        for (const QString& label : {QStringLiteral("Download"), QStringLiteral("Peak download speed"),
                                     QStringLiteral("Average download speed")})
            QVERIFY2(shown.value(label).toString() == QStringLiteral("Not measured"),
                     qPrintable(label + QStringLiteral(": ") + shown.value(label).toString()));
        const QString why = QStringLiteral("(function () { var e = document.querySelector('.hv-download-missing');"
                                           " return e && e.offsetParent !== null ? e.textContent.trim() : ''; })()");
        QCOMPARE(page.evaluate(why).toString(),
                 QStringLiteral("No download was measured: the upload test reached its time limit before its test file "
                                "was stored, so there was no file to download."));
        QVERIFY(page.evaluate(QStringLiteral("document.querySelector('.hv-download-chart').offsetParent === null")).toBool());
    }
};

QTEST_GUILESS_MAIN(tst_BrowserDiagnostics)
#include "tst_BrowserDiagnostics.moc"
