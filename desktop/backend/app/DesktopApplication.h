#pragma once

#include "shipworks_session.h"
#include "shipworks_session_config.h"
#include "links/UriRequests.h"

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>

class CrashReports;
class EventsContainer;
class LocalPeer;
class ShellEnvironment;
class SoftwareUpdate;
class TrayNotifications;
class UI;
class XhrBridge;
class shipworks;

// The program's application object: owns the engine and its one session, answers the session's
// questions about the user's transfer preferences from the user settings, and drives sign-in,
// sign-out and quitting. Everything runs in the GUI thread.
class DesktopApplication : public QApplication, public shipworks_session_config {
    Q_OBJECT
public:
    // How the session is made; the default asks the engine.
    using SessionMaker = std::function<shipworks_session*(shipworks* engine, shipworks_session_config* config)>;

    // Signing out for quitting waits at most this long; then the program ends in order anyway.
    static const int quitDeadlineMs = 10000;

    DesktopApplication(LocalPeer* peer, int& argc, char** argv, SessionMaker sessionMaker = SessionMaker());
    ~DesktopApplication() override;

    // The event loop's exit code, or 1 without a system tray.
    int runEventLoop();

    shipworks* engine() const { return m_engine.get(); }
    shipworks_session* session() const { return m_session; }
    UI* ui() const { return m_ui; }
    ShellEnvironment* shell() const { return m_shell; }
    XhrBridge* bridge() const { return m_bridge.get(); }
    EventsContainer* events() const { return m_events.get(); }
    SoftwareUpdate* softwareUpdate() const { return m_softwareUpdate; }
    CrashReports* crashReports() const { return m_crashReports; }
    // The signed-in user's id while signed in, else empty.
    QString loggedInUserId() const { return m_loggedInUserId; }

    S3BucketSettings s3BucketSettings() override;
    QString jobsAutoAcceptLocation() override;
    bool removeFilesWhenTransferCanceled() override;
    bool autoAcceptTransfers() override;
    int transferProtocol() override;
    QString lastRunningUploadId() override;
    void setLastRunningUploadId(const QString& id) override;
    QString lastRunningDownloadId() override;
    void setLastRunningDownloadId(const QString& id) override;
    QString selectedConfiguration() override;
    bool setSelectedConfiguration(const QString& name) override;

    bool notify(QObject* receiver, QEvent* event) override;

    void requestExit();

public slots:
    void engineReadySlot();
    // The page's report that its sign-in view is ready.
    void signInReady();
    void signInLoaded();
    void trySignIn(const QString& login, const QString& password, bool signInAutomatically);
    void signInSuccessful();
    void logOut(bool forced);
    void logOut();
    void exit();
    // Requests of "halvoren:" URIs, from the command line or a later start.
    void onAnotherInstanceMessage(const QString& i_msg);
    // Balloons of the tray and their clicks.
    void chatMessageEvent(const QString& i_contactId, const QString& i_body);
    void downloadRequestEvent(const QString& name, const QString& sender, const QString& id);
    void onMinimiseMainWindow();
    void onNotificationClicked(const QString& i_key);
    bool parseStringForUri(const QString& text);
    void onUriForUploadReceived(const QVariantMap& request, bool startRightAway = false);
    void onUriForDownloadRecieved(const QString& sourceId, const QString& jwt);
    // A transfer completed: with the user's "bounceDock" setting, the window asks for attention.
    void aTransferJustFinished();
    // Answer of the large-history question: "Now" trims the history before loading it.
    void startsLoadingTransfers(int v, bool isChecked);
    void creditReservationError(const QString& i_error);
    void creditReservationErrorReply(int v, bool isChecked);
    void handleEndOfDiskSpace(qlonglong required, qlonglong available);
    void handleFileAlreadyExists(const QString& fileName, const QString& filePath, qlonglong fileSize);
    void fileAlreadyExistsReply(int buttonIndex, bool isChecked);

signals:
    // A sign-in ended without success; the text is for the user.
    void signInFailed(const QString& i_message);
    // The user's choice for a download that would overwrite a file: "overwrite", "cancel" or
    // "different_location:<folder>".
    void fileExistsUserChoiceReady(const QString& filePath, const QString& choice);
    // The update balloon was clicked: the update window opens (warnTransferList for that key).
    void updateNotificationClicked(bool warnTransferList);

private:
    void initSession();
    // Joins the page's routes to the engine and the engine's events to the shell, once.
    void registerXhrRoutes();
    // Joins the update and crash-report flows to the engine, the page and the "ui" object.
    void wireUpdateAndCrashReports();
    void loadFrontend();
    // The first waiting question about an existing file, unless one is on screen.
    void showFileExistsQuestion();
    // Shows a question whose answer, and only that answer, reaches the given slot.
    void askQuestion(const QString& text, const QString& informativeText, const QStringList& buttons,
                     void (DesktopApplication::*answer)(int, bool));
    // Shows a question box whose answer, and only that answer, reaches answer, once; its id.
    // escapeButton: the index that Escape and closing the box answer with (-1: the second button).
    // carrier, when given, is set to the connection that carries the answer.
    int showQuestionBox(const QString& text, const QString& informativeText, const QStringList& buttons,
                        int escapeButton, const std::function<void(int, bool)>& answer,
                        QMetaObject::Connection* carrier = nullptr);
    void onJwtStatus(bool status);
    void continueSignIn(const QString& login, const QString& password, bool signInAutomatically);
    void showLoadingError();
    // The environment was fetched again for a sign-in request: sign in once it has loaded.
    void authenticateAfterReload();
    void onSessionOnline(bool online, shipworks_session::Error error);
    void reportSignInFailure(const QString& message);
    static QString userIdFromLogin(const QString& login);

    LocalPeer* m_peer;
    SessionMaker m_sessionMaker;
    // The user's data folder: the engine's, and the base of a front-end kept there.
    QString m_dataFolder;
    std::unique_ptr<shipworks> m_engine;
    shipworks_session* m_session = nullptr;
    std::unique_ptr<XhrBridge> m_bridge;
    std::unique_ptr<EventsContainer> m_events;
    ShellEnvironment* m_shell = nullptr;
    UI* m_ui = nullptr;
    QMetaObject::Connection m_questionAnswer;
    // Questions about existing files, the one on screen first: each download waits for its own
    // answer, so none is dropped for a newer question.
    QList<QVariantMap> m_fileExistsQuestions;
    int m_fileExistsBox = 0; // the box on screen, 0: none
    SoftwareUpdate* m_softwareUpdate = nullptr;
    CrashReports* m_crashReports = nullptr;
    QTimer m_quitDeadline;
    UriRequests m_uris;
    std::unique_ptr<TrayNotifications> m_notifications;
    bool m_signInReady = false;
    bool m_quitting = false;
    QString m_loggedInUserId;
};
