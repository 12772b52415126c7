#pragma once

#include "shell/ShellPreferences.h"
#include "utils/QueryItems.h"
#include "Xhr/PageMaps/XhrObject.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QSettings;

// The signed-in user's preferences and the installation's sign-in choices, kept in the platform
// settings store (organisation "Morvanta", application "Halvoren"). Each user's preferences are
// one map under the user's Jabber ID; the password lives in the credential store, never here.
// Serves the page's /settings resource and the values the "shell" object shows. GUI thread only.
class UserSettings : public XhrObject, public ShellPreferences {
    Q_OBJECT
    Q_PROPERTY(bool jobsAutoStart MEMBER m_jobsAutoStart)
    Q_PROPERTY(QString jobsAutoAcceptLocation READ jobsAutoAcceptLocation WRITE setJobsAutoAcceptLocation)
    Q_PROPERTY(int numberOfSimultaneousJobs MEMBER m_numberOfSimultaneousJobs)
    Q_PROPERTY(int transferTimeoutSeconds MEMBER m_transferTimeoutSeconds)
    Q_PROPERTY(bool bounceDock MEMBER m_bounceDock)
    Q_PROPERTY(bool hidePromptOnExit MEMBER m_hidePromptOnExit)
    Q_PROPERTY(bool hidePromptOnTransferRemoval MEMBER m_hidePromptOnTransferRemoval)
    Q_PROPERTY(bool hidePromptOnUserRemoval MEMBER m_hidePromptOnUserRemoval)
    Q_PROPERTY(bool autoAcceptTransfers MEMBER m_autoAcceptTransfers)
    Q_PROPERTY(int transferProtocol READ transferProtocol WRITE setTransferProtocol)
    Q_PROPERTY(bool removeFilesWhenTransferCanceled READ removeFilesWhenTransferCanceled
                   WRITE setRemoveFilesWhenTransferCanceled)
    Q_PROPERTY(bool autoS3BucketDiscover READ autoS3BucketDiscover WRITE setAutoS3BucketDiscover)
    Q_PROPERTY(QString selectedS3BucketName READ selectedS3BucketName WRITE setSelectedS3BucketName)
    Q_PROPERTY(QString lastRunningUploadId READ lastRunningUploadId WRITE setLastRunningUploadIdValue)
    Q_PROPERTY(QString lastRunningDownloadId READ lastRunningDownloadId WRITE setLastRunningDownloadIdValue)
    Q_PROPERTY(bool hideCrashWindow READ hideCrashWindow WRITE setHideCrashWindow)

public:
    // The schema revision this program writes.
    static const int currentRevision = 3;

    // The process-wide store; the first call must come after the application's names are set.
    static UserSettings* instance();

    // A store of its own, for tests: opens the settings and migrates them as the singleton does.
    explicit UserSettings(QObject* parent = nullptr);
    ~UserSettings() override;

    bool jobsAutoStart() const { return m_jobsAutoStart; }
    QString jobsAutoAcceptLocation() const { return m_jobsAutoAcceptLocation; }
    void setJobsAutoAcceptLocation(const QString& location);
    int numberOfSimultaneousJobs() const { return m_numberOfSimultaneousJobs; }
    int transferTimeoutSeconds() const { return m_transferTimeoutSeconds; }
    bool hidePromptOnExit() const { return m_hidePromptOnExit; }
    bool autoAcceptTransfers() const { return m_autoAcceptTransfers; }
    int transferProtocol() const { return m_transferProtocol; }
    void setTransferProtocol(int protocol);
    bool removeFilesWhenTransferCanceled() const { return m_removeFilesWhenTransferCanceled; }
    void setRemoveFilesWhenTransferCanceled(bool remove);
    bool autoS3BucketDiscover() const { return m_autoS3BucketDiscover; }
    void setAutoS3BucketDiscover(bool discover);
    QString selectedS3BucketName() const override { return m_selectedS3BucketName; }
    void setSelectedS3BucketName(const QString& name) override;
    QString lastRunningUploadId() const { return m_lastRunningUploadId; }
    void setLastRunningUploadIdValue(const QString& id);
    QString lastRunningDownloadId() const { return m_lastRunningDownloadId; }
    void setLastRunningDownloadIdValue(const QString& id);
    bool hideCrashWindow() const { return m_hideCrashWindow; }
    void setHideCrashWindow(bool hide);

    bool signInAutomatically() const { return m_signInAutomatically; }
    // Writes "signInAutomatically" = true and syncs (the sign-in form's choice).
    void setSignInAutomatically();
    QString authSource() const override { return m_authSource; }
    QString configuration() const override { return m_configuration; }

    void setLastRunningUploadId(const QString& userName, const QString& id);
    void setLastRunningDownloadId(const QString& userName, const QString& id);

    // The stored user name and the password from the credential store.
    QPair<QString, QString> credentials();
    // From the same store: the passwords held before changes that are not confirmed, newest
    // first, else none.
    QStringList previousPasswords();
    // Previous passwords not given are removed from the store.
    void saveCredentials(const QString& userName, const QString& password,
                         const QStringList& previousPasswords = QStringList());
    void forgetPassword();
    void setAuthSource(const QString& source) override;
    // The name read from "Config.cfg" at start-up; empty means "live".
    void setConfiguration(const QString& name);
    bool setSelectedConfiguration(const QString& name) override;

    QVariantMap currentMap() const;
    QSettings& store() { return *m_store; }

public slots:
    void getSettings(int id, const QueryItems& query, const QStringList& parameters, const QVariantMap& body);
    void putSettings(const QString& i_userName, int id, const QueryItems& query, const QStringList& parameters,
                     QVariantMap body);
    void load(const QString& i_userName);
    void save(const QString& i_userName);

signals:
    void getSettingsReady(int i_id, const QVariantMap& i_body, bool i_conflict);
    void putSettingsReady(int i_id, const QVariantMap& i_body, bool i_conflict);
    void settingsPush(const QVariantMap& i_body);
    void protocolChanged();
    void s3BucketSettingsChanged();
    void configurationChanged();

private:
    void resetToDefaults();
    void migrateSettings();
    void importEarlierProduct();
    void resetTransferProtocols();

    std::unique_ptr<QSettings> m_store;

    bool m_jobsAutoStart = true;
    QString m_jobsAutoAcceptLocation;
    int m_numberOfSimultaneousJobs = 5;
    int m_transferTimeoutSeconds = 10;
    bool m_bounceDock = true;
    bool m_hidePromptOnExit = false;
    bool m_hidePromptOnTransferRemoval = false;
    bool m_hidePromptOnUserRemoval = false;
    bool m_autoAcceptTransfers = true;
    int m_transferProtocol = 0;
    bool m_removeFilesWhenTransferCanceled = false;
    bool m_autoS3BucketDiscover = true;
    QString m_selectedS3BucketName;
    QString m_lastRunningUploadId;
    QString m_lastRunningDownloadId;
    bool m_hideCrashWindow = false;

    bool m_signInAutomatically = false;
    QString m_authSource;
    QString m_configuration;
};
