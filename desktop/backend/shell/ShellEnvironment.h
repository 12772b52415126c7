#pragma once

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

class LogFileUploader;
class QFileIconProvider;
class ShellPreferences;
class shipworks_session;

// The object the page knows as "shell": build and environment values, the signed-in user's
// identity, bucket, sign-in source and configuration choices, avatars and file icons, media
// metadata, proxy settings and the log switch; it relays the page's sign-in steps as signals.
// One per program run, reached through instance(). GUI thread only.
//
// Over the web channel the page sees property values only through their change signals, gets
// images only as text and cannot emit a native signal: so every property has a NOTIFY signal,
// avatars and icons travel as data URLs ("data:image/png;base64,..."), the page hands back an
// avatar through jsSetAvatar, and no invokable is overloaded. The signed-in user's password is
// never a property; the proxy password lives in the credential store and reaches the page masked.
class ShellEnvironment : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString branch READ branch CONSTANT)
    Q_PROPERTY(QString backendServiceUrl READ backendServiceUrl CONSTANT)
    Q_PROPERTY(bool isDebug READ isDebug CONSTANT)
    Q_PROPERTY(QString kelboxUsername READ kelboxUsername CONSTANT)
    Q_PROPERTY(bool billingIsOn READ billingIsOn NOTIFY environmentChanged)
    Q_PROPERTY(QString webAppUrl READ webAppUrl NOTIFY environmentChanged)
    Q_PROPERTY(QString signUpPath READ signUpPath NOTIFY environmentChanged)
    Q_PROPERTY(QString profilePath READ profilePath NOTIFY environmentChanged)
    Q_PROPERTY(QString browserProvider READ browserProvider NOTIFY environmentChanged)
    Q_PROPERTY(QString autoS3BucketName READ autoS3BucketName NOTIFY environmentChanged)
    Q_PROPERTY(QStringList s3BucketList READ s3BucketList NOTIFY environmentChanged)
    Q_PROPERTY(QStringList configurationList READ configurationList NOTIFY environmentChanged)
    Q_PROPERTY(QString loggedInUserId READ loggedInUserId NOTIFY loggedInUserIdChanged)
    Q_PROPERTY(QString selectedS3BucketName READ selectedS3BucketName WRITE setSelectedS3BucketName NOTIFY
                   settingsChanged)
    Q_PROPERTY(QString selectedAuthSource READ selectedAuthSource WRITE setSelectedAuthSource NOTIFY settingsChanged)
    Q_PROPERTY(QString selectedConfiguration READ selectedConfiguration NOTIFY settingsChanged)
    Q_PROPERTY(bool loggingIsOn READ loggingIsOn WRITE setLoggingIsOn NOTIFY loggingIsOnChanged)
    Q_PROPERTY(QString logsLocation READ logsLocation NOTIFY loggingIsOnChanged)
    Q_PROPERTY(bool downloadUpdateRunning READ downloadUpdateRunning NOTIFY downloadUpdateRunningChanged)

public:
    // What the page reads in place of a stored proxy password.
    static const QString maskedPassword;

    ShellEnvironment(shipworks_session* session, ShellPreferences* preferences, QObject* parent = nullptr);
    ~ShellEnvironment() override;

    static ShellEnvironment* instance();

    QString currentVersion() const;
    QString branch() const;
    QString backendServiceUrl() const { return QStringLiteral("shell:"); }
    bool isDebug() const { return m_isDebug; }
    QString kelboxUsername() const;
    bool billingIsOn() const;
    QString webAppUrl() const;
    QString signUpPath() const;
    QString profilePath() const;
    QString browserProvider() const;
    QString autoS3BucketName() const;
    QStringList s3BucketList() const;
    QStringList configurationList() const;
    QString loggedInUserId() const { return m_loggedInUserId; }
    QString selectedS3BucketName() const;
    void setSelectedS3BucketName(const QString& name);
    QString selectedAuthSource() const;
    void setSelectedAuthSource(const QString& source);
    QString selectedConfiguration() const;
    bool loggingIsOn() const;
    void setLoggingIsOn(bool on);
    QString logsLocation() const;
    bool downloadUpdateRunning();

    // Native: the signed-in user; an empty id at sign-out.
    void setLoggedInUserId(const QString& userId);
    void setLoggedInUserPassword(const QString& password) { m_loggedInUserPassword = password; }
    QString loggedInUserPassword() const { return m_loggedInUserPassword; }
    // The media report of a file (handed in by the desktop shell).
    void setFileMetadataProvider(std::function<QJsonObject(const QString&)> provider);
    // The cached image, null when there is none.
    QImage avatarImage(const QString& userId) const { return m_avatars.value(userId); }
    void removeAvatar(const QString& userId)
    {
        m_avatars.remove(userId);
        m_avatarBytes.remove(userId);
    }

    // Applies the stored proxy settings to the application (also called by main at start).
    static void applyProxySettings();
    static QString imageDataUrl(const QImage& image);

    Q_INVOKABLE QObject* createPerformanceTestSession();
    // Whether the text is the signed-in user's password, or while a change is unconfirmed the
    // previous one: the page checks the current password of a password change with it and never
    // reads the password itself.
    Q_INVOKABLE bool isLoggedInUserPassword(const QString& candidate);
    Q_INVOKABLE void setSelectedConfiguration(const QString& configuration);
    Q_INVOKABLE QVariantMap getFileMetadata(const QString& i_filepath);
    Q_INVOKABLE QString getFileIcon(const QString& filepath, int width, int height);
    Q_INVOKABLE QString getDefaultFileIcon(int width, int height);
    Q_INVOKABLE void exit();
    Q_INVOKABLE void jsSignInReady();
    Q_INVOKABLE void jsSignInClicked(const QString& username, const QString& password, bool signInAutomatically);
    Q_INVOKABLE void jsClearAvatar();
    // The avatar the user chose, as a data URL; a text that does not decode changes nothing.
    Q_INVOKABLE void jsSetAvatar(const QString& dataUrl);
    Q_INVOKABLE QString getFileNameFromPath(const QString& path);
    Q_INVOKABLE QString getTransferNameFromFiles(const QVariantMap& path);
    Q_INVOKABLE QVariantList proxyTypes();
    Q_INVOKABLE QVariantMap proxySettings();
    Q_INVOKABLE void setProxySettings(const QVariantMap& proxyMap);
    Q_INVOKABLE bool configurationOverridden();
    // Sends the log files for support ("manual" when the trigger is empty; "crash" with the crash
    // report's id after a crash-report upload); transfers pause meanwhile. Ends with
    // logFilesUploadFinished. One invokable with both texts, as the page gets no overloads.
    Q_INVOKABLE void uploadLogFiles(const QString& uploadTrigger, const QString& uuid);

public slots:
    void avatarLoaded(const QString& userId, const QByteArray& avatar);
    void searchXmpp(const QVariantMap& searchRequest);
    QString getAvatarForUser(const QString& userId);
    void jsAssert(bool test, bool fatal);
    void clearLoggedInUserAvatar();
    void getUpdate();
    bool isSignInReady() const { return m_signInReady; }
    // The engine's environment (re)loaded: the page refreshes the values that come from it.
    void refreshEnvironment();

signals:
    void environmentChanged();
    void settingsChanged();
    void loggingIsOnChanged();
    void downloadUpdateRunningChanged();
    void avatarAvailable(const QString& userId, const QString& avatar);
    void loggedInUserAvatarAvailable(const QString& avatar);
    void loggedInUserAvatarCleared();
    void loggedInUserIdChanged();
    void loggedInUserPasswordChanged();
    void signInReady();
    void signInClicked(const QString& username, const QString& password, bool signInAutomatically);
    void signInFailed(const QString& errorString);
    void clearAvatar();
    void setAvatar(const QImage& avatar);
    void searchRequested(const QVariantMap& request);
    void notEnoughDiskSpace(qlonglong required, qlonglong available);
    void startUpdate();
    void updateReady(bool isSuccess, const QString& version);
    bool isDownloadUpdateRunning();
    void proxySettingsUpdated();
    void logFilesUploadFinished(int error, const QString& errorString);

private:
    static QVariantMap storedProxySettings();
    void onLogFileUploadFinished(int error, const QString& errorString);

    shipworks_session* m_session;
    ShellPreferences* m_preferences;
    bool m_isDebug = false;
    bool m_signInReady = false;
    QString m_loggedInUserId;
    QString m_loggedInUserPassword;
    QHash<QString, QImage> m_avatars;
    // The photo bytes each image was decoded from.
    QHash<QString, QByteArray> m_avatarBytes;
    std::unique_ptr<QFileIconProvider> m_iconProvider;
    QIcon m_defaultFileIcon;
    std::function<QJsonObject(const QString&)> m_metadataProvider;
    std::unique_ptr<LogFileUploader> m_logUploader;
};
