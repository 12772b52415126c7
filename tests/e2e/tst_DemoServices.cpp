#include "DemoServices.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
// The stand-in that this test's services run: the one whose info file is in the run folder.
qint64 standInOf(const QString& runFolder)
{
    const QByteArray info = (runFolder + QStringLiteral("/services/service.info")).toLocal8Bit();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (!arguments.isEmpty() && arguments.first().endsWith("/hvservice-run") && arguments.contains(info))
            return entry.toLongLong();
    }
    return 0;
}

// The status of a list of one address posted to a route of the stand-in; -1 without one.
int postList(const DemoServices& services, const QString& path)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(services.standInUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.post(request, R"({"items":[{"email":"carol@example.com"}]})");
    QSignalSpy done(reply, &QNetworkReply::finished);
    const bool finished = reply->isFinished() || done.wait(30000);
    const int status = finished ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : -1;
    delete reply;
    return status;
}
} // namespace

// The demo's services as the browser tests start them: when the stand-in of the hosted service
// ends under a test, the test is told so with the end of the stand-in's log, where its crash is.
class tst_DemoServices : public QObject {
    Q_OBJECT
private slots:
    void aStandInThatEndedIsToldWithTheEndOfItsLog()
    {
        QTemporaryDir run;
        QVERIFY(run.isValid());
        DemoServices services;
        QVERIFY2(services.start(run.path()), qPrintable(services.errorString()));
        QVERIFY(!services.storageCounts().isEmpty()); // a line of its own in the log
        QCOMPARE(services.standInEnd(), QString());

        const qint64 standIn = standInOf(run.path());
        QVERIFY(standIn > 0);
        QCOMPARE(::kill(static_cast<pid_t>(standIn), SIGKILL), 0);
        QString said;
        QTRY_VERIFY_WITH_TIMEOUT(!(said = services.standInEnd()).isEmpty(), 10000);
        QVERIFY2(said.contains(QStringLiteral("the stand-in of the hosted service has ended")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("\"GET\" \"/stand-in/s3/counts\"")), qPrintable(said));
    }

    // The refusal switch of the roster and invitation routes reaches the demo's stand-in from the
    // environment that scripts/run is started with, and at run time from the test.
    void peopleRefusalsReachTheStandIn()
    {
        qputenv("HV_SERVICE_REFUSE_INVITES", "500");
        const auto unset = qScopeGuard([] { qunsetenv("HV_SERVICE_REFUSE_INVITES"); });
        QTemporaryDir run;
        QVERIFY(run.isValid());
        DemoServices services;
        QVERIFY2(services.start(run.path()), qPrintable(services.errorString()));
        QCOMPARE(postList(services, QStringLiteral("/invites")), 500);
        QCOMPARE(postList(services, QStringLiteral("/users/me/roster")), 200);

        QCOMPARE(services.refusePeople("roster", 403), 204);
        QCOMPARE(services.refusePeople("invites", 0), 204);
        QCOMPARE(postList(services, QStringLiteral("/users/me/roster")), 403);
        QCOMPARE(postList(services, QStringLiteral("/invites")), 200);
        services.failIfStandInEnded();
    }
};

QTEST_GUILESS_MAIN(tst_DemoServices)
#include "tst_DemoServices.moc"
