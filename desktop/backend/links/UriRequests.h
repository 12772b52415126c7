#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class LoggedInUserInterface;
class UI;
class shipworks;
class shipworks_session;

// Requests that other programs send as "halvoren:" URIs, on the command line of the first start or
// forwarded by a later start: "uploadrequest" opens the send view with the fields and files it
// names (the user still presses Send), "downloadrequest" signs in with a token of a sign-in source.
// A request that the session or the sign-in cannot take yet is kept until they can.
// GUI thread only.
class UriRequests : public QObject {
    Q_OBJECT
public:
    explicit UriRequests(QObject* parent = nullptr);

    // What the application object does for a request: the one-shot sign-in after an environment
    // fetched again, and signing the current user out.
    struct Actions {
        std::function<void()> authenticateAfterReload;
        std::function<void()> signOut;
    };

    // What the requests act on; each may still be missing (a URI of the command line comes before
    // the session and the ui).
    void attach(shipworks* engine, shipworks_session* session, UI* ui, Actions actions);

    // True when the text was an upload or sign-in request and was handled.
    bool parseStringForUri(const QString& text);
    void onUriForUploadReceived(QVariantMap request, bool startRightAway = false);
    void onUriForDownloadRecieved(const QString& sourceId, const QString& jwt);
    // A later start's argument (or an empty text when it had none).
    void onAnotherInstanceMessage(const QString& message);

    // The session now exists: the tokens and the sign-in source kept so far go to its user.
    void handOverTo(LoggedInUserInterface* user);
    // A sign-in succeeded: a kept upload request opens the send view, once per request.
    void replayAtSignIn();

    QVariantMap pendingRequest() const { return m_pendingRequest; }
    QStringList pendingTokens() const { return m_pendingTokens; }

private slots:
    // The middle tier found the token checked for the signed-in user to be another account's.
    void onJwtOfAnotherAccount(const QString& userId);

private:
    // Asks before the signed-in user is signed out for a token of another source or account.
    void askToSwitchUser(const QString& informativeText, const QString& sourceId, const QString& jwt);
    void onSwitchAnswer(int button);
    // The request without the files that cannot be read; the user is told which were left out.
    QVariantMap withReadableFiles(const QVariantMap& request) const;
    void initiateSend(const QVariantMap& request, bool startRightAway);

    shipworks* m_engine = nullptr;
    shipworks_session* m_session = nullptr;
    UI* m_ui = nullptr;
    Actions m_actions;
    QMetaObject::Connection m_answer;
    // The last token checked for the signed-in user, and a switch the user was asked about.
    QString m_checkedSourceId;
    QString m_checkedJwt;
    QString m_switchSourceId;
    QString m_switchJwt;
    QVariantMap m_pendingRequest;
    QStringList m_pendingTokens;
};
