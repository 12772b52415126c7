// hvservice-run: the local stand-in of the hosted service as a program, for scripts/run and the
// benches. Prints its endpoints, one per line, and serves until SIGINT or SIGTERM.
#include "BuildInfo.h"
#include "AccountK7TransferRoutes.h"
#include "JsonRouteAnswers.h"
#include "K7DestinationTree.h"
#include "LoopbackProxyThread.h"
#include "MiddleTierRoutes.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "SignInRoutes.h"
#include "StorageRoutes.h"
#include "TransferRegistrationRoutes.h"
#include "TestCertificateAuthority.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <pthread.h>

namespace {
int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--info FILE] [--account LOGIN:PASSWORD[:TOKEN]]... [--config JSON]\n"
                 "          [--xmpp-certificates FOLDER] [--middle-tier-name HOST]\n"
                 "  --account            a middle-tier account; its user id is the login, and TOKEN, when\n"
                 "                       given, is the token of every sign-in (a messaging password)\n"
                 "  --config             the middle tier's answer to GET /config\n"
                 "  --xmpp-certificates  writes a CA and a certificate for the messaging domain there\n"
                 "  --middle-tier-name   a public name the stand-in also answers HTTPS as: its certificate\n"
                 "                       names HOST, and an HTTP proxy on loopback (proxy= in the info)\n"
                 "                       tunnels connections to HOST, and only those, to it\n",
                 program);
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    QString infoPath;
    QStringList accounts;
    QByteArray configAnswer;
    QString xmppCertificates;
    QString middleTierName;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--info") == 0 && i + 1 < argc)
            infoPath = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc)
            accounts.append(QString::fromLocal8Bit(argv[++i]));
        else if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc)
            configAnswer = argv[++i];
        else if (std::strcmp(argv[i], "--xmpp-certificates") == 0 && i + 1 < argc)
            xmppCertificates = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--middle-tier-name") == 0 && i + 1 < argc)
            middleTierName = QString::fromLocal8Bit(argv[++i]);
        else
            return usage(argv[0]);
    }

    if (!xmppCertificates.isEmpty()) {
        TestCertificateAuthority authority;
        if (!QDir().mkpath(xmppCertificates)
            || !authority.generate(xmppCertificates, {QString::fromUtf8(BuildInfo::XmppDomain), QStringLiteral("localhost")})) {
            std::fprintf(stderr, "hvservice-run: no messaging certificates: %s\n", qPrintable(authority.errorString()));
            return 1;
        }
    }

    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The proxy's thread runs an event loop, which needs an application object.
    std::unique_ptr<QCoreApplication> application;
    if (!middleTierName.isEmpty())
        application = std::make_unique<QCoreApplication>(argc, argv);

    // S3-style storage: parts and objects live as long as the program.
    QTemporaryDir s3Folder;
    S3Routes s3(s3Folder.path());
    // A test that must catch an upload while it runs slows every part down: bytes a second.
    if (const int bytesPerSecond = qEnvironmentVariableIntValue("HV_SERVICE_S3_PART_RATE"); bytesPerSecond > 0)
        s3.addPartFault(S3Routes::PartFault::Slow, bytesPerSecond, std::numeric_limits<int>::max());
    // One that must catch a download while it runs slows each object answer (bytes a second),
    // and may let the answers that reach an object's end go at their own rate (0: at once).
    if (const int bytesPerSecond = qEnvironmentVariableIntValue("HV_SERVICE_S3_OBJECT_RATE"); bytesPerSecond > 0)
        s3.setObjectRate(bytesPerSecond);
    if (qEnvironmentVariableIsSet("HV_SERVICE_S3_OBJECT_END_RATE"))
        s3.setObjectEndRate(qEnvironmentVariableIntValue("HV_SERVICE_S3_OBJECT_END_RATE"));
    QTemporaryDir storageFolder;
    StorageRoutes storage(storageFolder.path());
    MiddleTierRoutes middleTier;
    SignInRoutes signIns;
    // Sending between the demo users: transfers registered as S3 transfers, the account and
    // transfer queries, the new-transfer mail.
    TransferRegistrationRoutes registration;
    registration.setS3(true);
    AccountK7TransferRoutes account;
    // A password change is made to the demo account signed in, whose sign-in then takes it.
    account.followSignIns(&signIns);
    // A test of the add form makes the roster's additions or the invitations fail: a status each.
    account.refusePeopleAsEnvironmentSays();
    // Something for the send view's destination panel to browse.
    K7DestinationTree k7Tree;
    ServiceStandIn standIn;
    if (!middleTierName.isEmpty())
        standIn.setServerNames({middleTierName});
    s3.install(standIn);
    storage.install(standIn);
    middleTier.install(standIn);
    signIns.install(standIn);
    registration.install(standIn);
    s3.setTransfersHeld([&registration](const QString& id) { return registration.isRegistered(id); });
    k7Tree.install(standIn);
    account.install(standIn);
    // A test from outside has answers of the middle tier come late, or get lost, once the
    // request is carried out: {"method", "path" (a path pattern), "ms" (below 0: lost), "count"}.
    standIn.addRoute("POST", "/stand-in/answers/late", [&standIn](const httplib::Request& request, httplib::Response& response) {
        const QJsonObject body = jsonroute::bodyOf(request);
        const std::string path = body.value(QStringLiteral("path")).toString().toStdString();
        const int count = body.value(QStringLiteral("count")).toInt(1);
        if (body.value(QStringLiteral("method")).toString().isEmpty() || !PathPattern(path).isValid() || count < 1) {
            jsonroute::refuse(response, 400, QStringLiteral("method, a path pattern and a count of 1 or more"));
            return;
        }
        standIn.answerLate(body.value(QStringLiteral("method")).toString().toUtf8(), path,
                           body.value(QStringLiteral("ms")).toInt(), count);
        response.status = 204;
    });
    // A test from outside counts the new-transfer mails the middle tier was asked for.
    standIn.addRoute("GET", "/stand-in/mails", [&standIn](const httplib::Request&, httplib::Response& response) {
        int mails = 0;
        for (const RecordedRequest& request : standIn.requests())
            mails += request.method == "POST" && request.path() == "/mail/newtransfer" ? 1 : 0;
        response.set_content(QJsonDocument(QJsonObject{{QStringLiteral("newTransfer"), mails}}).toJson().toStdString(),
                             "application/json");
    });
    if (!configAnswer.isEmpty())
        middleTier.setAnswer("GET", "/config", 200, configAnswer);
    for (const QString& account : qAsConst(accounts)) {
        const QStringList parts = account.split(QLatin1Char(':'));
        if (parts.size() < 2 || parts.size() > 3)
            return usage(argv[0]);
        signIns.addAccount(parts.at(0), parts.at(1), parts.at(0));
        if (parts.size() == 3)
            signIns.setAccountToken(parts.at(0), parts.at(2).toUtf8());
    }
    if (!standIn.start()) {
        std::fprintf(stderr, "hvservice-run: the stand-in did not start\n");
        return 1;
    }
    QByteArray info = "http=" + standIn.httpUrl().toUtf8() + "\nhttps=" + standIn.httpsUrl().toUtf8()
                      + "\nca=" + standIn.caCertificatePath().toLocal8Bit()
                      + "\npid=" + QByteArray::number(QCoreApplication::applicationPid()) + "\n";
    std::unique_ptr<LoopbackProxyThread> proxy;
    if (!middleTierName.isEmpty()) {
        proxy = std::make_unique<LoopbackProxyThread>(
            QHash<QByteArray, quint16>{{middleTierName.toUtf8(), static_cast<quint16>(standIn.httpsPort())}});
        const quint16 port = proxy->start();
        if (port == 0) {
            std::fprintf(stderr, "hvservice-run: the proxy did not start\n");
            return 1;
        }
        info += "proxy=http://127.0.0.1:" + QByteArray::number(port) + "\n";
    }
    std::fwrite(info.constData(), 1, static_cast<size_t>(info.size()), stdout);
    std::fflush(stdout);
    if (!infoPath.isEmpty()) {
        // Written whole or not at all, so that a script waiting for the file never reads half.
        QSaveFile file(infoPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(info) != info.size() || !file.commit()) {
            std::fprintf(stderr, "hvservice-run: could not write %s\n", qPrintable(infoPath));
            return 1;
        }
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    proxy.reset();
    s3.shutdown();
    storage.shutdown();
    signIns.shutdown();
    standIn.stop();
    return 0;
}
