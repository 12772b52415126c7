#pragma once

#include "ServerProcess.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QVariantMap>

// The demo's services (stand-in of the hosted service and prosody with the demo users) started
// exactly as scripts/run starts them, in its --services mode, under a run folder of the test's.
// Ending the object ends the script, which ends what it started.
class DemoServices {
public:
    DemoServices() = default;
    DemoServices(const DemoServices&) = delete;
    DemoServices& operator=(const DemoServices&) = delete;
    ~DemoServices() { stop(); }

    // Returns once the services run (the user's Config.cfg is written), or false with what the
    // script said in errorString().
    bool start(const QString& runFolder, int timeoutMs = 60000);
    void stop();

    QString runFolder() const { return m_runFolder; }
    // The developer environment file that scripts/run gives a demo user's data folder.
    QString configFile() const { return m_runFolder + QStringLiteral("/services/Config.cfg"); }
    // What that file holds, for a program user's setEngineConfig; empty when it cannot be read.
    QByteArray engineConfig() const;
    // The authority of the messaging server's certificate.
    QByteArray caPem() const;
    // The authority of the stand-in's HTTPS certificate, which also names the build's own middle
    // tier, and the proxy through which a demo program reaches that host (for its https_proxy).
    QByteArray standInCaPem() const;
    QString updateProxy() const;
    // The stand-in's plain HTTP address, where a test arms its fault switches.
    QString standInUrl() const;
    // The stand-in's process, for a test that stops it for a while; 0 when not known.
    qint64 standInPid() const;
    // Arms a fault of the storage from outside (the stand-in's fault switch, a JSON body), as a
    // person testing the demo would; the answer's status, -1 without one.
    int armStorageFault(const QByteArray& fault);
    // Pads the ids the storage gives later files to that many characters (0: its own); the status.
    int setStorageFileIdLength(int length);
    // Refuses the middle tier's roster additions ("roster") or invitations ("invites") with that
    // status from now on (0: takes them again); the status of the switch's answer.
    int refusePeople(const QByteArray& route, int status);
    // {"registrations": n, "parts": n}: what has reached the storage so far; empty without answer.
    QVariantMap storageCounts();
    // The middle tier carries out the next count requests of the method and path (a path
    // pattern) and answers each ms later, or never (ms below 0); the status of the switch.
    int answerLate(const QByteArray& method, const QString& path, int ms, int count = 1);
    // The transfer registrations received so far, {uniqueID: {"requests": n, "files": n held}};
    // empty without answer.
    QVariantMap transferRegistrations();
    // The new-transfer mails the middle tier was asked for so far; -1 without answer.
    int newTransferMails();
    // The messaging server's process, as its pid file names it; 0 when not known.
    qint64 prosodyPid() const;
    // Starts the messaging server again, as scripts/run starts it (its configuration and data as
    // they are), after it was killed; true once it runs. It ends with the services.
    bool startProsodyAgain(int timeoutMs = 30000);
    // Everything the script has said so far.
    QString output();
    // Empty while the stand-in takes connections; once it has ended (a crash, the sanitizer's
    // report), that it has, with the end of its log, for a test's failure message.
    QString standInEnd();
    // Fails the current test when the stand-in has ended, so that its crash shows in the test's
    // cleanup rather than as refused connections.
    void failIfStandInEnded();
    QString errorString() const { return m_error; }

    // The script's process environment for the run folder (a second start with it is refused).
    static QProcessEnvironment environmentFor(const QString& runFolder);
    static QString scriptPath();

private:
    // A request to the stand-in's plain HTTP address: the status (-1 without one) and the body.
    int standInRequest(const QByteArray& method, const QString& path, const QByteArray& body, QByteArray* answer);
    // The last lines of the stand-in's log, each cut to a readable length.
    QString standInLogEnd() const;
    // A line "key=value" of the stand-in's info file.
    QString serviceInfo(const QString& key) const;
    // Ended with the test, also when it crashes; the script then ends what it started.
    ServerProcess m_script;
    // The messaging server started again by the test (the script's own is gone).
    ServerProcess m_prosody;
    QString m_runFolder;
    QString m_error;
    QByteArray m_said;
};
