/*
 * Turns a URI text into an opened send view or a sign-in, depending on how far the program has
 * come. Texts enter through parseStringForUri, directly or from a later start, and go on to the
 * upload or the download handler. What cannot be done yet waits in m_pendingRequest and
 * m_pendingTokens until handOverTo passes on the sign-in part and replayAtSignIn the upload. A
 * token of another source or account first goes through a question to the user, then a sign-out,
 * and then the download handler again.
 */
#include "links/UriRequests.h"

#include "links/HalvorenUri.h"
#include "instance/LocalPeer.h"
#include "LoggedInUserInterface.h"
#include "Networking/MTServices/MTServices.h"
#include "shell/UI.h"
#include "shell/UserSettings.h"
#include "shipworks.h"
#include "shipworks_session.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrl>
#include <QUrlQuery>

namespace {
Q_LOGGING_CATEGORY(lcUri, "MT")

const QString alertIcon = QStringLiteral(":/images/frontend/hv-dialog-icon-alert.png");

// Longer texts never come through the single-instance peer; the command line keeps to the same bound.
bool withinBounds(const QString& text)
{
    // The limit counts UTF-8 bytes, not characters: 600,000 letters "é" are 1,200,000 bytes and
    // exceed the 1,048,576 allowed. A text of exactly the limit passes.
    return static_cast<quint64>(text.toUtf8().size()) <= LocalPeer::maxMessageBytes;
}

QString describe(const QVariantMap& request)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(request)).toJson(QJsonDocument::Compact));
}
} // namespace

UriRequests::UriRequests(QObject* parent)
    : QObject(parent)
{
}

void UriRequests::attach(shipworks* engine, shipworks_session* session, UI* ui, Actions actions)
{
    m_engine = engine;
    m_session = session;
    m_ui = ui;
    m_actions = std::move(actions);
    // Connected only when the session already has its services at this call. Each further call
    // with the same services would add another connection, and the slot would then run more than
    // once per signal.
    if (m_session && m_session->services())
        connect(m_session->services(), &MTServices::jwtOfAnotherAccount, this, &UriRequests::onJwtOfAnotherAccount);
}

bool UriRequests::parseStringForUri(const QString& text)
{
    if (!withinBounds(text)) {
        qWarning() << "DesktopApplication::parseStringForUri: text too long, ignored:" << text.size() << "characters";
        return false;
    }
    qInfo().noquote() << "DesktopApplication::parseStringForUri invoked" << HalvorenUri::redacted(text);
    const HalvorenUri parsed = HalvorenUri::parse(text);
    if (!parsed.ofScheme)
        return false;
    if (parsed.action == HalvorenUri::uploadAction) {
        onUriForUploadReceived(parsed.upload, false);
        return true;
    }
    if (parsed.action == HalvorenUri::downloadAction) {
        // Matches the case in which onUriForDownloadRecieved asks the user. Signed in through "a",
        // a link naming "b" asks first; one naming "a" or no source is stored at once.
        const bool asksFirst = m_ui && m_ui->isLoggedIn() && !parsed.sourceId.isEmpty()
                               && parsed.sourceId != m_ui->getSourceId();
        // Stored only once the request goes ahead: a declined switch keeps the user's source.
        if (!asksFirst)
            UserSettings::instance()->setAuthSource(parsed.sourceId);
        onUriForDownloadRecieved(parsed.sourceId, parsed.jwt);
        return true;
    }
    qInfo() << "DesktopApplication::parseStringForUri: unknown action";
    return false;
}

void UriRequests::onUriForUploadReceived(QVariantMap request, bool startRightAway)
{
    qInfo().noquote() << "DesktopApplication::onUriForUploadReceived" << describe(request);
    if (m_ui && m_ui->isLoggedIn()) {
        initiateSend(request, startRightAway);
        return;
    }
    // Without a signed-in user, a request to start right away is dropped; only the others are kept
    // for replayAtSignIn.
    if (startRightAway)
        return;
    request.insert(QStringLiteral("alreadyProcessed"), false);
    request.insert(QStringLiteral("action"), QStringLiteral("upload"));
    // A sign-in link kept before stays usable: its token needs its source.
    const QVariant sourceId = m_pendingRequest.value(QStringLiteral("sourceId"));
    // Replaces the whole map, so of several uploads before sign-in only the last one is replayed.
    m_pendingRequest = request;
    if (sourceId.isValid())
        m_pendingRequest.insert(QStringLiteral("sourceId"), sourceId);
    if (m_ui)
        m_ui->focusMainWindow();
}

void UriRequests::onUriForDownloadRecieved(const QString& sourceId, const QString& jwt)
{
    LoggedInUserInterface* user = m_session ? m_session->loggedInUser() : nullptr;
    if (m_ui && m_ui->isLoggedIn() && user) {
        qCInfo(lcUri) << "onUriForDownloadRecieved invoked: ui + loggedIn";
        // A link without a source never leads to this question. Its token is checked below, and
        // onJwtOfAnotherAccount asks if it turns out to belong to someone else.
        if (!sourceId.isEmpty() && sourceId != m_ui->getSourceId()) {
            askToSwitchUser(QStringLiteral("The link you opened signs in through another sign-in source. "
                                           "Sign out %1 and sign in with the link?")
                                .arg(user->username()),
                            sourceId, jwt);
            return;
        }
        user->setAuthSource(sourceId);
        // Remembered before processJwt, because onJwtOfAnotherAccount needs both values to offer
        // the switch and its signal carries only the user id.
        m_checkedSourceId = sourceId;
        m_checkedJwt = jwt;
        if (m_session->services())
            m_session->services()->processJwt(jwt);
        m_ui->focusMainWindow();
        return;
    }
    // Nobody is signed in but the environment is there, so the token can be used immediately. The
    // source is set first, as the token belongs to it.
    if (m_ui && m_engine && user && m_engine->isEnvironmentLoaded()) {
        qCInfo(lcUri) << "onUriForDownloadRecieved invoked: ui";
        m_ui->setSplashScreen(true, false, QString());
        user->setAuthSource(sourceId);
        m_session->authenticate(jwt);
        m_ui->focusMainWindow();
        return;
    }
    // The environment failed to load, so it is fetched again instead of authenticating now. The
    // token goes to the user object, and the sign-in is left to the callback.
    if (m_ui && m_engine && user && m_engine->isEnvironmentFailed()) {
        qCInfo(lcUri) << "onUriForDownloadRecieved invoked: reinit";
        m_ui->setSplashScreen(true, true, QString());
        m_engine->fetchEnvironment();
        if (m_actions.authenticateAfterReload)
            m_engine->environmentLoadedCallbacks.append(m_actions.authenticateAfterReload);
        user->setAuthSource(sourceId);
        user->addJwt(jwt);
        m_ui->focusMainWindow();
        return;
    }
    // Reached with a user object but no UI, or with an environment that has neither loaded nor
    // failed: the token is only handed to the user object.
    if (user) {
        qCInfo(lcUri) << "onUriForDownloadRecieved invoked: session";
        user->setAuthSource(sourceId);
        user->addJwt(jwt);
        return;
    }
    qCInfo(lcUri) << "onUriForDownloadRecieved invoked";
    // No session user exists yet. The source joins a kept upload without disturbing its fields,
    // and tokens add up in order of arrival; a later link overwrites the source.
    m_pendingRequest.insert(QStringLiteral("sourceId"), sourceId);
    m_pendingTokens.append(jwt);
}

void UriRequests::onAnotherInstanceMessage(const QString& message)
{
    qInfo().noquote() << "DesktopApplication::onAnotherInstanceMessage: received" << HalvorenUri::redacted(message);
    // An empty text, an unknown action or a text over the limit is not handled, and then the later
    // start simply brings up the window of this instance.
    if (!parseStringForUri(message) && m_ui)
        m_ui->showMainWindow();
}

void UriRequests::handOverTo(LoggedInUserInterface* user)
{
    if (!user)
        return;
    for (const QString& token : qAsConst(m_pendingTokens))
        user->addJwt(token);
    // Cleared so that a second call does not add the same tokens again. The source stays in
    // m_pendingRequest, and a later call sets it once more.
    m_pendingTokens.clear();
    if (m_pendingRequest.contains(QStringLiteral("sourceId")))
        user->setAuthSource(m_pendingRequest.value(QStringLiteral("sourceId")).toString());
}

void UriRequests::replayAtSignIn()
{
    const QVariant processed = m_pendingRequest.value(QStringLiteral("alreadyProcessed"));
    // The flag has three states: absent when no upload was kept, false while one waits, true once
    // it was replayed. It is set to true before the send view opens, so a later sign-in does not
    // open the same request again. A UI must be attached by the time a waiting upload is replayed,
    // since initiateSend uses it directly.
    if (!processed.isValid() || processed.toBool())
        return;
    m_pendingRequest.insert(QStringLiteral("alreadyProcessed"), true);
    if (m_pendingRequest.value(QStringLiteral("action")).toString() != QLatin1String("upload"))
        return;
    QVariantMap request = m_pendingRequest;
    request.remove(QStringLiteral("sourceId"));
    initiateSend(request, false);
}

QVariantMap UriRequests::withReadableFiles(const QVariantMap& request) const
{
    const QVariant files = request.value(QStringLiteral("files"));
    // A request that names no files has no array here and passes through unchanged.
    if (files.userType() != qMetaTypeId<QJsonArray>())
        return request;
    QJsonArray kept;
    QStringList missing;
    for (const QJsonValue& value : files.toJsonArray()) {
        const QString path = value.toString();
        const QFileInfo info(path);
        // Relative paths count as missing too: they would be resolved against this process's
        // working directory, not that of the program that sent the link.
        if (info.isAbsolute() && info.exists() && info.isReadable())
            kept.append(path);
        else
            missing << path;
    }
    QVariantMap result = request;
    result.insert(QStringLiteral("files"), QVariant::fromValue(kept));
    if (!missing.isEmpty()) {
        qWarning().noquote() << "DesktopApplication::onUriForUploadReceived: left out, not readable:"
                             << missing.join(QStringLiteral(", "));
        if (m_ui)
            m_ui->showAlert(QStringLiteral("These files could not be added to the transfer because they do not "
                                           "exist or cannot be read:\n%1")
                                .arg(missing.join(QLatin1Char('\n'))));
    }
    return result;
}

void UriRequests::initiateSend(const QVariantMap& request, bool startRightAway)
{
    // A request never sends by itself: the user checks the send view and presses Send.
    Q_UNUSED(startRightAway)
    m_ui->initiateSend(withReadableFiles(request), false);
}

void UriRequests::askToSwitchUser(const QString& informativeText, const QString& sourceId, const QString& jwt)
{
    m_switchSourceId = sourceId;
    m_switchJwt = jwt;
    // A new question replaces an open one. Its source and token overwrite the earlier ones, and an
    // answer to the older box no longer reaches onSwitchAnswer, since the connection is dropped
    // and the box id is compared.
    disconnect(m_answer);
    m_ui->focusMainWindow();
    const int boxId = m_ui->showMessageBox(alertIcon, QStringLiteral("Sign in with another account?"), informativeText,
                                           {QStringLiteral("Sign Out"), QStringLiteral("Cancel")});
    m_answer = connect(m_ui, &UI::messageBoxFinished, this, [this, boxId](int button, bool, int answered) {
        if (answered == boxId)
            onSwitchAnswer(button);
    });
}

void UriRequests::onSwitchAnswer(int button)
{
    disconnect(m_answer);
    const QString sourceId = m_switchSourceId;
    const QString jwt = m_switchJwt;
    m_switchSourceId.clear();
    m_switchJwt.clear();
    // Button 0 is "Sign Out", the first label given to showMessageBox; any other value leaves the
    // user signed in and the token is discarded.
    if (button != 0 || !m_ui) {
        qCInfo(lcUri) << "onUriForDownloadRecieved: the user stays signed in";
        return;
    }
    qCInfo(lcUri) << "onUriForDownloadRecieved: signing out for the link's account";
    UserSettings::instance()->setAuthSource(sourceId);
    // Once signed out, the request comes again and signs in with its token.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_ui, &UI::isLoggedInChanged, this, [this, connection, sourceId, jwt] {
        // The signal also reports sign-ins, so the handler waits for the signed-out state and then
        // disconnects itself to run once. It is connected before signOut is called, because the
        // change may be reported during that call.
        if (m_ui->isLoggedIn())
            return;
        disconnect(*connection);
        onUriForDownloadRecieved(sourceId, jwt);
    });
    if (m_actions.signOut)
        m_actions.signOut();
}

void UriRequests::onJwtOfAnotherAccount(const QString& userId)
{
    // An empty token means that no check is open. Both values are cleared below, so a repeated
    // signal does not ask twice about the same link.
    if (m_checkedJwt.isEmpty() || !m_ui || !m_ui->isLoggedIn())
        return;
    const QString sourceId = m_checkedSourceId;
    const QString jwt = m_checkedJwt;
    m_checkedSourceId.clear();
    m_checkedJwt.clear();
    LoggedInUserInterface* user = m_session->loggedInUser();
    // Both values go into one arg call, which fills the places in a single pass: a "%2" inside the
    // user id is not taken for a placeholder.
    askToSwitchUser(QStringLiteral("The link you opened is for %1. Sign out %2 and sign in as %1?")
                        .arg(userId, user ? user->username() : QString()),
                    sourceId, jwt);
}
