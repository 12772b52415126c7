#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>

class CrashReportUploader;
class Faultcatch;
class MTServices;
class UserSettings;

// The shell's side of crash reports: the crash handler and its metadata for the program's
// whole life, and at the next start the upload of the reports of earlier runs (at once when
// the user chose so, else after the crash dialog asked), followed by the log files with the
// trigger "crash". At most six reports are on their way at once.
class CrashReports : public QObject {
    Q_OBJECT
public:
    static const int maxUploads = 6;
    // Sent for reports whose metadata names no version.
    static const QString fallbackVersion;
    // The user name of a test crash: e-mail form, under a domain that cannot exist.
    static const QString testCrashUserName;

    CrashReports(UserSettings* settings, QObject* parent);
    ~CrashReports() override;

    // The middle tier the reports go to.
    void setServices(std::function<MTServices*()> services) { m_services = std::move(services); }
    // Sends the log files with a trigger and the uuid of a report.
    void setLogUpload(std::function<void(const QString&, const QString&)> upload) { m_logUpload = std::move(upload); }

    // The report folder of this user: the data folder's "<application>/crashReport".
    static QString reportFolder();
    void initCrashHandler();
    Faultcatch* crashHandler() const { return m_crashHandler.get(); }
    // Later reports carry the signed-in user's id.
    void setUserName(const QString& userName);
    // Whether the user's own configuration file ("Config.cfg" of the data folder) asks for a
    // test crash: a middle tier's answer alone never makes the program crash.
    static bool testCrashRequested(const QString& dataFolder);
    // Crashes the program for real, its report marked as a test.
    void simulateTestCrash();

    // At start: reports of earlier runs are sent at once when the user chose so; otherwise
    // crashWindowRequested asks the user. False when there are none.
    bool handleReportsAtStart();
    int uploadsInFlight() const { return int(m_uploaders.size()); }

public slots:
    void uploadCrashReports(const QString& description);
    void onUploadCrashReportsRequested(const QVariantMap& map);
    void onCancelCrashReportsUpload(const QVariantMap& map);

signals:
    void crashWindowRequested();

private:
    void onCrashReportUploaded(CrashReportUploader* uploader, const QString& path, int error,
                               const QString& errorString);
    void storeHideCrashWindow(const QVariantMap& map);

    UserSettings* m_settings;
    std::function<MTServices*()> m_services;
    std::function<void(const QString&, const QString&)> m_logUpload;
    std::unique_ptr<Faultcatch> m_crashHandler;
    std::map<CrashReportUploader*, std::shared_ptr<CrashReportUploader>> m_uploaders;
};
