/*
 * Keeps one signed-in session with the middle tier and runs the authenticated requests that depend
 * on it. A request enters through start, is sent and tracked in m_running, and ends in
 * finishExchange, which hands over the result or, on a first 401, parks the request and launches a
 * sign-in. A successful sign-in stores cookies and token and sends the parked requests again; a
 * failed one fails them all. Signals and callbacks may call clear() while a method is still
 * running, so methods note m_generation beforehand and stop when it has changed. The factories at
 * the end only build requests; they start nothing here.
 */
#include "Networking/MTServices/MTServices.h"

#include "BuildInfo.h"
#include "LoggedInUserInterface.h"
#include "Networking/MTServices/AuthSourcesListRequest.h"
#include "Networking/MTServices/MTAnswerWatch.h"
#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"
#include "Networking/MTServices/MTLocalReply.h"
#include "Networking/MTServices/SharedCookieJar.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "utils/LogRedaction.h"

#include <QDateTime>
#include <algorithm>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <utility>

namespace {

// Read from the current environment on each call, so a changed environment applies to the next URL
// built. Paths are appended as plain text.
QString middleTierUrl()
{
    return shipworks_env::current().middleTierUrl();
}

QString cookieName()
{
    return shipworks_env::current().mtCookieName();
}

// Serves both as the address sign-ins are posted to and as the URL the cookie jar is asked about,
// so lookForValidCookie sees the cookies that a sign-in request would carry.
QUrl loginUrl()
{
    return QUrl(middleTierUrl() + QStringLiteral("/login"), QUrl::TolerantMode);
}

// A header line must stay one line: CR, LF and the other control characters (a tab apart)
// would let a value add headers of its own.
bool isSafeHeaderText(const QByteArray& text, bool isName)
{
    for (const char c : text) {
        // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61, count as below 0x20,
        // and get every non-ASCII value refused.
        const auto byte = static_cast<unsigned char>(c);
        // For example, the value "a\r\nX: 1" fails at its second byte, 0x0d, while "a\tb" passes
        // as a value.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return false;
        // A colon would end the name early, and a name holds no blanks; in a value all three are
        // allowed.
        if (isName && (byte == ':' || byte == '\t' || byte == ' '))
            return false;
    }
    // An empty value is a valid header, an empty name is not.
    return !isName || !text.isEmpty();
}

// Anything whose type is not exactly QVariant::List, an invalid variant included, becomes an empty
// list, so callers can loop over the result without checking it first.
QList<QVariant> sourceList(const QVariant& sources)
{
    return sources.type() == QVariant::List ? sources.toList() : QList<QVariant>();
}

} // namespace

// The manager is kept by reference and must outlive this object, whose destructor still aborts
// replies through it. The user may be null; the sign-in then goes out with empty credentials.
MTServices::MTServices(QNetworkAccessManager& manager, LoggedInUserInterface* user, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_user(user)
{
    // The jar the program installed keeps its cookies: it is wrapped, never replaced.
    QNetworkCookieJar* installed = m_manager.cookieJar();
    // A second session on the same manager finds the wrapper already there and does not wrap it
    // again.
    if (!qobject_cast<SharedCookieJar*>(installed))
        m_manager.setCookieJar(new SharedCookieJar(installed));
    // Queued receivers of the sign-in's outcome, and a web channel handing the page its
    // requests, need the types by name.
    qRegisterMetaType<MTServices::Error>();
    qRegisterMetaType<CheckUpdateRequest*>();
    qRegisterMetaType<CountryListRequest*>();
    qRegisterMetaType<AddOrInviteUsersRequest*>();
    qRegisterMetaType<UserPlansRequest*>();
    qRegisterMetaType<UserInfoRequest*>();
    qRegisterMetaType<K7GetDestinationsRequest*>();
    qRegisterMetaType<K7ListProjectsRequest*>();
    qRegisterMetaType<K7ListProjectFoldersRequest*>();
    qRegisterMetaType<K7GetProjectRequest*>();
    qRegisterMetaType<K7ListFolderRequest*>();
    qRegisterMetaType<K7GetFolderRequest*>();
    qRegisterMetaType<K7GetAssetRequest*>();
    qRegisterMetaType<K7GetFileRequest*>();
    qRegisterMetaType<ResetUserPassword*>();
    qRegisterMetaType<ChangeUserPassword*>();
}

// clear() comes first, so that running requests still deliver their cancellation while this object
// is whole; page requests that are still alive afterwards are then deleted outright. A deleteLater
// still pending on one of them lapses with the object.
MTServices::~MTServices()
{
    clear();
    // Nobody else deletes a page's request that never answered: the page waits for its answer.
    std::vector<QPointer<QObject>> pageRequests;
    // Emptied before the loop, so code that runs during a deletion finds no half-processed list.
    // If deleting one request takes another along, its QPointer is null and the delete does
    // nothing.
    pageRequests.swap(m_pageRequests);
    for (const QPointer<QObject>& request : pageRequests)
        delete request.data();
}

// Records a request so that the destructor can delete it if it is still alive then. Entries of
// requests already gone are dropped on each call, so the list grows with the live requests and not
// with all those ever made.
template <typename Request>
Request* MTServices::madeForPage(Request* request)
{
    m_pageRequests.erase(std::remove_if(m_pageRequests.begin(), m_pageRequests.end(),
                                        [](const QPointer<QObject>& made) { return made.isNull(); }),
                         m_pageRequests.end());
    m_pageRequests.emplace_back(request);
    return request;
}

QString MTServices::userName() const
{
    return m_user ? m_user->username() : QString();
}

// --- sign-in -------------------------------------------------------------------------------

void MTServices::launchAuth(bool tryCookie)
{
    // One password sign-in serves all waiting requests: if three requests get a 401 in a row, the
    // first launches it and the other two are just parked until it ends.
    if (m_signInReply)
        return;
    const QString login = userName();
    const QString source = m_user ? m_user->authSource() : QString();
    qCDebug(lcMiddleTier).noquote() << "MTServices::launchAuth invoked, with login:" << login
                                    << ", source id:" << source;
    // A usable cookie ends the matter here: lookForValidCookie has then already restarted the
    // parked requests and sent the success signal.
    if (tryCookie && lookForValidCookie())
        return;

    // The password, then those kept while changes are unconfirmed: each is tried once.
    m_signInPasswords = m_user ? m_user->passwordsToTry() : QStringList{QString()};
    // Index into m_signInPasswords of the password now being tried. The list must hold at least
    // one entry, since first() is called on it; without a user it holds a single empty password.
    m_signInTry = 0;
    sendPasswordSignIn(m_signInPasswords.first());
}

// Makes its reply the current sign-in. When settlePassword calls it for the next password, the new
// reply replaces the old one in m_signInReply while the old one is still being handled.
void MTServices::sendPasswordSignIn(const QString& password)
{
    const QJsonObject body{{QStringLiteral("login"), userName()},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("sourceId"), m_user ? m_user->authSource() : QString()}};
    m_signInReply = sendSignIn(QJsonDocument(body).toJson(QJsonDocument::Compact), false);
    connect(m_signInReply, &QNetworkReply::finished, this, &MTServices::handleSignInFinished);
}

// Decides what a sign-in's outcome says about several candidate passwords, and returns true only
// when it has sent another sign-in, in which case the outcome must not be reported. With the list
// {new, old}, a 401 for index 0 sends index 1; if that succeeds, old is stored as the password and
// the list of previous ones is emptied. If it gets a 401 too, 1 + 1 >= 2 holds and the refusal is
// reported as usual.
bool MTServices::settlePassword(QNetworkReply* outcome)
{
    // The list is emptied at once and put back only when another try follows, so no passwords stay
    // behind after the sign-in is settled.
    const QStringList tried = std::exchange(m_signInPasswords, QStringList());
    // With a single candidate there is nothing to choose between, and the stored password is left
    // alone.
    if (!m_user || tried.size() < 2)
        return false;
    if (outcome->error() == QNetworkReply::NoError) {
        // The one that signed in holds; the others are forgotten.
        m_user->setPassword(tried.at(m_signInTry));
        m_user->setPreviousPasswords(QStringList());
        // Runs foreign code, which may call clear(); handleSignInFinished checks the generation
        // right after this method for that reason.
        m_user->passwordChangedCallbacks.fire();
        return false;
    }
    // Only a refusal leaves the next older password to try; any other failure settles nothing.
    const int status = outcome->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An exchange that never got an HTTP status yields 0 here and so counts as unsettled, not as a
    // refusal.
    if (status != 401 || m_signInTry + 1 >= tried.size())
        return false;
    qCDebug(lcMiddleTier) << "MTServices::handleSignInFinished: refused, trying an older password";
    m_signInPasswords = tried;
    sendPasswordSignIn(m_signInPasswords.at(++m_signInTry));
    return true;
}

// Signs in with a token from outside, or, when a session already exists, only checks that token.
// The request is always sent; independently of it, a still valid cookie may be announced at once
// as a successful sign-in. handleTokenSignInFinished later uses the entry to decide how much of
// the answer to take.
void MTServices::processJwt(const QString& jwt)
{
    qCDebug(lcMiddleTier).noquote() << "MTServices::processJwt" << LogRedaction::token(jwt);
    const QJsonObject body{{QStringLiteral("sourceId"), m_user ? m_user->authSource() : QString()},
                           {QStringLiteral("jwt"), jwt}};
    TokenSignIn entry;
    // Fixed at the time of sending: the answer must be judged by whether a session existed then,
    // not by what has happened in between.
    entry.checkOnly = !m_token.isEmpty();
    QNetworkReply* reply = sendSignIn(QJsonDocument(body).toJson(QJsonDocument::Compact), entry.checkOnly);
    // Registered before the cookie lookup, whose signal may lead to clear(); clear() can then find
    // this reply and drop it.
    m_tokenSignIns.emplace(reply, entry);
    connect(reply, &QNetworkReply::finished, this, &MTServices::handleTokenSignInFinished);

    // Can be true only for a check, because the lookup too needs a token to be held already.
    const bool reused = lookForValidCookie();
    // A handler of the cookie's signal may have cleared everything.
    const auto it = m_tokenSignIns.find(reply);
    // The entry is looked up again rather than kept by reference, since clear() empties the map.
    if (it != m_tokenSignIns.end())
        it->second.cookieReused = reused;
}

// Stops the password sign-in only; token sign-ins go on. The abort makes the reply finish, so
// handleSignInFinished treats it like other failures and the parked requests fail with it.
void MTServices::abortAuth()
{
    if (m_signInReply && m_signInReply->isRunning())
        m_signInReply->abort();
}

// Posts a sign-in body and puts the reply under the answer watch. The caller connects finished
// itself, because password and token sign-ins are handled by different slots.
QNetworkReply* MTServices::sendSignIn(const QByteArray& body, bool checkOnly)
{
    QNetworkRequest request(loginUrl());
    request.setRawHeader("Content-Type", "application/json;charset=UTF-8");
    request.setRawHeader("User-Agent", shipworks::UserAgent().toUtf8());
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    // Credentials go to the middle tier and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The answer's cookies are stored once the answer is taken (adoptSignIn).
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // A check of a token beside the signed-in user leaves that user's session out of it.
    if (checkOnly)
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    QNetworkReply* reply = m_manager.post(request, body);
    MTAnswerWatch::watch(reply);
    return reply;
}

void MTServices::handleSignInFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // A reply that is no longer the current sign-in has nothing left to decide.
    if (!reply || reply != m_signInReply)
        return;
    // Read from the original reply, before the outcome is taken: the outcome may be a different
    // object.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const quint64 generation = m_generation;
    QNetworkReply* outcome = MTAnswerWatch::outcome(reply);
    // While a password change is unconfirmed, either password may be the one that holds.
    if (settlePassword(outcome)) {
        // m_signInReply already points to the next try here, so only the old reply is released and
        // nothing is signalled.
        reply->deleteLater();
        return;
    }
    // A password callback has called clear(): this sign-in is already forgotten, and reporting it
    // would revive a session that was ended. The reply may have been scheduled for deletion
    // before; doing so twice is harmless.
    if (generation != m_generation) {
        reply->deleteLater();
        return;
    }
    // A sign-in that got no answer fails as one that could not connect.
    authFinished(body, outcome);
    // Forgotten only now: a launchAuth from a handler of the signal does nothing.
    if (generation == m_generation)
        m_signInReply = nullptr;
    reply->deleteLater();
}

// Takes the answer to a token sign-in by four routes. A failed check changes nothing, and a check
// for another account is only reported. A check for the same account is adopted, silently if the
// session has been or will be announced by other means. A sign-in made without a session goes on
// to authFinished, unless a password sign-in is under way, which then decides alone.
void MTServices::handleTokenSignInFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const auto it = m_tokenSignIns.find(reply);
    if (!reply || it == m_tokenSignIns.end())
        return;
    const TokenSignIn entry = it->second;
    // Removed before the first signal, so that a handler calling clear() does not find this reply
    // among the open ones.
    m_tokenSignIns.erase(it);
    // Deletion is deferred to the event loop, so the reply can still be read below.
    reply->deleteLater();
    QNetworkReply* outcome = MTAnswerWatch::outcome(reply);

    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const quint64 generation = m_generation;
    // Sent for failures as well: a body that is empty, no JSON object or without the field gives
    // false.
    emit jwtStatus(answer.value(QStringLiteral("jwtStatus")).toBool(false));
    if (generation != m_generation)
        return;

    if (entry.checkOnly) {
        if (outcome->error() != QNetworkReply::NoError)
            return;
        const QJsonValue userId = answer.value(QStringLiteral("userId"));
        // "ANN" and "ann" are the same account. An answer without a text id counts as another
        // account, and the signal then carries an empty id.
        if (!userId.isString() || userId.toString().compare(userName(), Qt::CaseInsensitive) != 0) {
            qCDebug(lcMiddleTier) << "MTServices::processJwt: the token belongs to another account, not adopted";
            emit jwtOfAnotherAccount(userId.toString());
            return;
        }
        // The reused cookie has already been announced, or the running password sign-in will
        // announce itself; only the cookies and the token are taken, without a second success
        // signal.
        if (entry.cookieReused || m_signInReply) {
            adoptSignIn(reply);
            return;
        }
    } else if (entry.cookieReused || m_signInReply) {
        // Not even a failure is passed on: it would fail parked requests that are still waiting
        // for the password sign-in.
        return;
    }
    // Reached with a failure only when there was no session at the time of sending.
    authFinished(body, outcome);
}

// The common end of password and token sign-ins: settles the parked requests first, then emits
// authFinishedSignal once, unless a handler has called clear() meanwhile.
void MTServices::authFinished(const QByteArray& body, QNetworkReply* reply)
{
    const quint64 generation = m_generation;
    if (reply->error() != QNetworkReply::NoError) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QString errorText = reply->errorString();
        // Qt's error text may quote the full URL, which must not reach the log unredacted.
        errorText.replace(reply->url().toString(), LogRedaction::url(reply->url()));
        qCDebug(lcMiddleTier).noquote() << "MTServices::authFinished: failed to Authenticate error is" << errorText
                                        << status;
        std::vector<Parked> parked;
        // Swapped out first: an error handler may start requests that get parked again, and those
        // belong to the next sign-in, not to this loop.
        parked.swap(m_parked);
        for (const Parked& entry : parked) {
            // Takes the placeholder away, so a later abort cannot complete the same request a
            // second time.
            detach(entry);
            if (entry.request) {
                MTServiceRequestBase* request = entry.request.data();
                // The request receives the reply of the failed sign-in, not its own 401, so it
                // sees why it could not be sent again.
                request->error(reply);
                request->deleteLater();
            }
        }
        // Status 401 means refused credentials; everything else, such as 500 or no status at all,
        // is reported as a connection problem.
        if (generation == m_generation)
            emit authFinishedSignal(status == 401 ? Authentication : Connection, QByteArray(), QString());
        return;
    }

    qCDebug(lcMiddleTier) << "MTServices::authFinished: authenticated successfully, restarting pending MT requests";
    // Must come before the restart, so that the jar already holds the new cookies when the parked
    // requests go out again.
    adoptSignIn(reply);
    restartParked();
    if (generation != m_generation)
        return;
    QString userId;
    const QJsonValue value = QJsonDocument::fromJson(body).object().value(QStringLiteral("userId"));
    if (value.isString()) {
        userId = value.toString();
        // The service's form of the id replaces what the user typed, before the signal, so
        // receivers already read the new name.
        if (m_user)
            m_user->setUsername(userId);
    } else {
        // An answer without the id leaves the stored user as it was.
        userId = userName();
    }
    emit authFinishedSignal(NoError, m_token, userId);
}

// Makes an answer's session the current one. The cookies have to be stored by hand because
// sendSignIn turned automatic saving off; a sign-in that is dropped or not adopted thus leaves the
// jar untouched.
void MTServices::adoptSignIn(QNetworkReply* reply)
{
    const auto cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    if (!cookies.isEmpty() && m_manager.cookieJar())
        m_manager.cookieJar()->setCookiesFromUrl(cookies, reply->url());
    // Overwritten even if the header is absent: the token is then empty, and lookForValidCookie
    // finds nothing to reuse.
    m_token = reply->rawHeader("x-auth-token");
}

void MTServices::dropSignIn(QNetworkReply* reply)
{
    // Has to precede the abort, which emits finished and would otherwise run the sign-in handler
    // for an exchange that is being discarded.
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

// Does more than look: on a hit it restarts the parked requests and emits the success signal
// before returning true. It does not ask the service, but goes by the cookie's name and expiry
// date alone.
bool MTServices::lookForValidCookie()
{
    // Only the token of this sign-in can be handed on; a cookie alone is not enough.
    if (m_token.isEmpty() || !m_manager.cookieJar())
        return false;
    const QByteArray name = cookieName().toUtf8();
    const QDateTime now = QDateTime::currentDateTime();
    const QList<QNetworkCookie> cookies = m_manager.cookieJar()->cookiesForUrl(loginUrl());
    for (const QNetworkCookie& cookie : cookies) {
        // A session cookie carries no expiry date and so does not count; one that expires exactly
        // now is already too old.
        if (cookie.name() != name || !cookie.expirationDate().isValid() || cookie.expirationDate() <= now)
            continue;
        qCDebug(lcMiddleTier) << "MTServices::authFinished: used existing cookie, restarting pending MT requests";
        const quint64 generation = m_generation;
        restartParked();
        if (generation == m_generation)
            emit authFinishedSignal(NoError, m_token, userName());
        // True even if a handler called clear(), since the sign-in was dealt with and the caller
        // must not launch another.
        return true;
    }
    return false;
}

// --- authenticated requests ----------------------------------------------------------------

void MTServices::start(MTAuthenticatedServiceRequest* request)
{
    // A request is sent once; only a sign-in resends it.
    if (!request || m_started.contains(request))
        return;
    // Only the address is kept, so the entry has to go when the object does: a later request
    // allocated at the same address would otherwise be taken for one already started and be
    // ignored.
    m_started.insert(request);
    connect(request, &QObject::destroyed, this, [this](QObject* object) {
        m_started.remove(object);
        m_resent.remove(object);
    });

    const MTServiceRequestBase* base = request;
    if (!base->hasPath()) {
        // An id that is no path segment, a kind the request does not know, or what its
        // constructor refused to send.
        const QString reason = request->m_refusal.isEmpty() ? QStringLiteral("Request without a path") : request->m_refusal;
        qCDebug(lcMiddleTier).noquote() << request->objectName() << "MTServices::start: not sent:" << reason;
        // The refusal reaches the request the same way as a network failure, through
        // finishExchange, so callers need no second error path.
        failBeforeSending(request, QNetworkReply::ProtocolInvalidOperationError, reason);
        return;
    }
    for (auto it = base->m_headers.cbegin(); it != base->m_headers.cend(); ++it) {
        // One bad name or value holds back the whole request; dropping just that header would send
        // something the caller did not ask for.
        if (!isSafeHeaderText(it.key().toUtf8(), true) || !isSafeHeaderText(it.value().toByteArray(), false)) {
            qCDebug(lcMiddleTier).noquote() << request->objectName()
                                            << "MTServices::start: header with control characters, not sent";
            failBeforeSending(request, QNetworkReply::ProtocolInvalidOperationError,
                              QStringLiteral("Header value with control characters"));
            return;
        }
    }
    send(request);
}

// Shared by the first sending and by the resend after a sign-in, which cannot use start because
// the request is already in m_started.
void MTServices::send(MTAuthenticatedServiceRequest* request)
{
    MTServiceRequestBase* base = request;
    QNetworkReply* reply = base->execute(&m_manager);
    if (!reply) {
        failBeforeSending(request, QNetworkReply::ProtocolUnknownError, QStringLiteral("No middle tier to send to"));
        return;
    }
    // Keyed by the reply, as that is all the finished signal identifies. An entry found here means
    // the result has not been delivered yet.
    m_running.emplace(reply, request);
    // With the request as context: a request deleted while running takes the connection along.
    connect(reply, &QNetworkReply::finished, request, [this, reply]() { finishExchange(reply); });
    // Covers a reply that dies without finishing. After a normal finish the entry is already gone
    // and the erase does nothing.
    connect(reply, &QObject::destroyed, this, [this, reply]() { m_running.erase(reply); });
}

// Gives a request that cannot go out a local reply which fails in place of the network's. The
// reply carries the URL that would have been used, so log lines and handlers can still name it.
void MTServices::failBeforeSending(MTAuthenticatedServiceRequest* request, int error, const QString& text)
{
    MTServiceRequestBase* base = request;
    QNetworkRequest description(QUrl(middleTierUrl() + base->m_path, QUrl::TolerantMode));
    auto* reply = new MTLocalReply(description, QNetworkAccessManager::CustomOperation);
    // Lets abort() reach the local reply while its failure is still pending.
    base->m_reply = reply;
    m_running.emplace(reply, request);
    connect(reply, &QNetworkReply::finished, request, [this, reply]() { finishExchange(reply); });
    connect(reply, &QObject::destroyed, this, [this, reply]() { m_running.erase(reply); });
    // Called last, once both connections stand, so the failure cannot be missed.
    reply->failLater(static_cast<QNetworkReply::NetworkError>(error), text);
}

// Ends one exchange, exactly once per reply, whether called by the finished signal or directly by
// clear(). A first 401 leads to parking; everything else is logged, handed to the request, and
// followed by the request's deletion.
void MTServices::finishExchange(QNetworkReply* reply)
{
    const auto entry = m_running.find(reply);
    if (entry == m_running.end())
        return;
    const QPointer<MTAuthenticatedServiceRequest> request = entry->second;
    // Removed before the handler runs: if the handler calls clear(), this exchange must not be
    // found and completed again.
    m_running.erase(entry);
    reply->deleteLater();
    if (!request)
        return;
    MTServiceRequestBase* base = request.data();
    base->cleanFinished();
    // From here on the variable may name a different object than the one released above, namely
    // the no-answer failure supplied by the watch.
    reply = MTAnswerWatch::outcome(reply);

    if (reply->error() == QNetworkReply::AuthenticationRequiredError) {
        // Each request gets one resend. Without this limit, a service that accepts the sign-in but
        // keeps refusing the request would cause an endless loop of sign-ins.
        if (!m_resent.contains(request.data())) {
            qCDebug(lcMiddleTier).noquote() << request->objectName() << "require auth";
            park(request.data(), reply);
            // False, because the cookie in the jar has just failed to get this request through;
            // reusing it would only repeat the refusal. If a sign-in is already running, the call
            // returns and the request waits for that one.
            launchAuth(false);
            return;
        }
        // Resent after a sign-in and refused again: a new sign-in would not help.
        qCDebug(lcMiddleTier).noquote() << request->objectName() << "require auth again, not resent";
    }

    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    base->logCompletion(reply, body, true);
    base->handleRequestFinished(reply, body);
    base->cleanFinished();
    request->deleteLater();
}

void MTServices::park(MTAuthenticatedServiceRequest* request, QNetworkReply* reply)
{
    // The placeholder keeps abort() working on the parked request; the 401 reply is released.
    auto* placeholder = new MTLocalReply(reply->request(), reply->operation());
    MTServiceRequestBase* base = request;
    base->m_reply = placeholder;
    // Appended in the order of refusal, which is also the order in which restartParked sends them
    // again.
    m_parked.push_back({request, placeholder});
    // Aborting is what finishes the placeholder; a sign-in that ends deletes it instead, without
    // this signal.
    connect(placeholder, &QNetworkReply::finished, request, [this, placeholder]() { abortParked(placeholder); });
}

// Completes a request that was cancelled while waiting for a sign-in: its handler gets the
// placeholder with its error and an empty body. The sign-in itself continues for the others.
void MTServices::abortParked(QNetworkReply* placeholder)
{
    const auto it = std::find_if(m_parked.begin(), m_parked.end(),
                                 [placeholder](const Parked& parked) { return parked.placeholder == placeholder; });
    if (it == m_parked.end())
        return;
    const QPointer<MTAuthenticatedServiceRequest> request = it->request;
    // Taken off the list before the handler runs, so neither clear() nor the end of the sign-in
    // can settle the request again.
    m_parked.erase(it);
    // Not deleted directly, because this runs inside the placeholder's own finished signal.
    placeholder->deleteLater();
    if (!request)
        return;
    MTServiceRequestBase* base = request.data();
    base->cleanFinished();
    base->logCompletion(placeholder, QByteArray(), true);
    base->handleRequestFinished(placeholder, QByteArray());
    request->deleteLater();
}

// Separates a parked request from its placeholder. The placeholder is deleted and not aborted, so
// no finished signal is sent and abortParked delivers nothing; what happens to the request is up
// to the caller.
void MTServices::detach(const Parked& parked)
{
    if (parked.request) {
        MTServiceRequestBase* base = parked.request.data();
        base->cleanFinished();
    }
    delete parked.placeholder.data();
}

void MTServices::restartParked()
{
    std::vector<Parked> parked;
    // Works on a private copy, because sending may add to m_parked or a handler may change it
    // during the loop.
    parked.swap(m_parked);
    for (const Parked& entry : parked) {
        detach(entry);
        if (!entry.request)
            continue;
        // Marked before sending, so that finishExchange recognises a second 401 as final. The mark
        // stays until the request is destroyed or clear() is called.
        m_resent.insert(entry.request.data());
        send(entry.request.data());
    }
}

// Ends the session. The order matters: sign-ins are dropped first so that none can finish and
// restart parked requests, then the parked requests are deleted, then the running ones are
// cancelled. The cookies in the jar are left alone, but with the token gone lookForValidCookie no
// longer uses them.
void MTServices::clear()
{
    // Raised before anything else, so that methods further up the call stack notice the change and
    // stop once control returns to them.
    ++m_generation;
    // A sign-in in flight ends without a signal and without storing its cookie.
    if (m_signInReply) {
        dropSignIn(m_signInReply);
        m_signInReply = nullptr;
    }
    std::map<QNetworkReply*, TokenSignIn> tokenSignIns;
    tokenSignIns.swap(m_tokenSignIns);
    for (const auto& entry : tokenSignIns)
        dropSignIn(entry.first);

    // Parked requests vanish without a result, last first.
    while (!m_parked.empty()) {
        const Parked entry = m_parked.back();
        // Removed from the list before it is deleted, so code that runs during the deletion never
        // meets a half-deleted entry.
        m_parked.pop_back();
        detach(entry);
        delete entry.request.data();
    }

    // Each running request delivers its result with the cancellation error.
    while (!m_running.empty()) {
        // The first entry is fetched afresh each round, since a handler may start or remove
        // requests; one started during the loop is cancelled as well.
        QNetworkReply* reply = m_running.begin()->first;
        if (reply->isRunning())
            reply->abort();
        // Still listed after the abort if the reply had already finished or its request was
        // deleted, which took the connection along. Finishing it by hand removes the entry,
        // without which the loop would not end.
        if (m_running.count(reply))
            finishExchange(reply);
    }

    m_token.clear();
    m_resent.clear();
}

// --- sign-in sources -------------------------------------------------------------------------

QVariant MTServices::getAuthSourcesListRequest() const
{
    // A failed fetch or an answer that is no array offers no source.
    const QVariantList sources = sourceList(AuthSourcesListRequest::sources());
    // A build with a suffix offers just the source of that name: with the suffix "b" and sources
    // "a", "b", "b", the result is the first "b". If none matches, the list is empty and does not
    // fall back to all sources.
    const QString suffix = QString::fromUtf8(BuildInfo::BuildSuffix);
    if (suffix.isEmpty())
        return sources;
    QVariantList matching;
    for (const QVariant& source : sources) {
        if (source.toMap().value(QStringLiteral("name")).toString() == suffix) {
            matching.append(source);
            break;
        }
    }
    return matching;
}

// The first source in list order that allows a login wins. An empty string means that there is
// none, or that the source has no id.
QString MTServices::getDefaultAuthSourceId() const
{
    for (const QVariant& source : sourceList(getAuthSourcesListRequest())) {
        const QVariantMap map = source.toMap();
        if (map.value(QStringLiteral("allowLogin")).toBool())
            return map.value(QStringLiteral("_id")).toString();
    }
    return QString();
}

QStringList MTServices::getAuthSourceRestrictions(const QString& sourceId) const
{
    const QList<QVariant> sources = sourceList(getAuthSourcesListRequest());
    // A lone source applies whatever id is asked for, so its restrictions are returned even for an
    // empty or outdated id.
    if (sources.size() == 1)
        return sources.first().toMap().value(QStringLiteral("disabled")).toStringList();
    for (const QVariant& source : sources) {
        const QVariantMap map = source.toMap();
        if (map.value(QStringLiteral("_id")).toString() == sourceId)
            return map.value(QStringLiteral("disabled")).toStringList();
    }
    // An unknown id gives the same empty list as a source without restrictions; callers cannot
    // tell the two apart.
    return QStringList();
}

// --- factories -------------------------------------------------------------------------------

CheckUpdateRequest* MTServices::createDACheckUpdateRequest()
{
    // Recorded through madeForPage, as are the other requests built for the page, so the
    // destructor deletes it if it is still alive then.
    return madeForPage(new CheckUpdateRequest(&m_manager, false));
}

CountryListRequest* MTServices::createCountryListRequest()
{
    return madeForPage(new CountryListRequest(&m_manager));
}

PingRequest* MTServices::createPingRequest()
{
    auto* request = new PingRequest(&m_manager);
    // Muted before it is handed out, so whoever starts it need not remember to do so.
    request->noLog(true);
    return request;
}

RegisterCrashReport* MTServices::createRegisterCrashReportRequest(const QString& uuid, const QString& version,
                                                                  const QString& description, const QString& userName)
{
    // Not recorded in m_pageRequests: if it is never started, nothing in this class deletes it,
    // and the caller has to.
    return new RegisterCrashReport(&m_manager, uuid, version, description, userName);
}

CompleteRegisterCrashReport* MTServices::createCompleteRegisterCrashReportRequest(const QString& uuid)
{
    return new CompleteRegisterCrashReport(&m_manager, uuid);
}

RegisterLogFile* MTServices::createRegisterLogFileRequest(const QString& type, const QString& uuid,
                                                          const QString& version, const QString& userName,
                                                          const std::map<QString, std::vector<QString>>& logTypes)
{
    return new RegisterLogFile(&m_manager, type, uuid, version, userName, logTypes);
}

CompleteRegisterLogFile* MTServices::createCompleteRegisterLogFileRequest(const QString& uuid, const QString& logType)
{
    return new CompleteRegisterLogFile(&m_manager, uuid, logType);
}

RegisterNewUpload* MTServices::createK7RegisterNewAttachmentRequest(const QString& id, const QString& name,
                                                                    quint64 size, const QString& path,
                                                                    const QString& transferId, const QString& type,
                                                                    const QString& agencyId)
{
    // The position of the size selects the constructor: here it is the fourth argument, after the
    // id and the name.
    return new RegisterNewUpload(this, id, name, size, path, transferId, type, agencyId);
}

RegisterNewUpload* MTServices::createK7RegisterNewFileRevision(const QString& id, const QString& name, quint64 size,
                                                               const QString& path, const QString& transferId,
                                                               const QString& type, const QString& agencyId)
{
    // A new revision is registered exactly like an attachment; the id passed first says what it
    // belongs to.
    return createK7RegisterNewAttachmentRequest(id, name, size, path, transferId, type, agencyId);
}

RegisterNewUpload* MTServices::createK7RegisterNewUploadRequest(const QString& name, quint64 size, const QString& path,
                                                                const QString& transferId, const QString& type,
                                                                const QString& folderId, const QString& agencyId)
{
    // Without a leading id the size is the third argument, which selects the folder variant. Most
    // of the others are strings, so two swapped ones would compile unnoticed.
    return new RegisterNewUpload(this, name, size, path, transferId, type, folderId, agencyId);
}

RegisterNewUpload* MTServices::createP2PRegisterNewUploadRequest(const QString& name, quint64 size,
                                                                 const QString& path, const QString& transferId,
                                                                 const QString& bucketId, bool isSpeedTest)
{
    // Selected by its shorter argument list, which ends with a bool in place of the agency.
    return new RegisterNewUpload(this, name, size, path, transferId, bucketId, isSpeedTest);
}

GetUploadedInfo* MTServices::createGetUploadedInfoRequest(const QString& fileId, const QString& bucketId)
{
    return new GetUploadedInfo(this, fileId, bucketId);
}

GetSignedUploadUrls* MTServices::createGetSignedUploadUrlsRequest(bool isK7, const QString& uploadId,
                                                                  const QString& partNumbers)
{
    return new GetSignedUploadUrls(this, isK7, uploadId, partNumbers);
}

GetSignedDownloadUrl* MTServices::createK7GetSignedDownloadUrlRequest(const QString& agencyId, const QString& fileId,
                                                                      const QString& elementId,
                                                                      const QString& transferId)
{
    // Five arguments select this constructor; the bucket variant below takes four and ends with a
    // bool.
    return new GetSignedDownloadUrl(this, agencyId, fileId, elementId, transferId);
}

GetSignedDownloadUrl* MTServices::createP2PGetSignedDownloadUrlRequest(const QString& fileId, const QString& bucketId,
                                                                       bool isSpeedTest)
{
    return new GetSignedDownloadUrl(this, fileId, bucketId, isSpeedTest);
}

CompleteUploadRequest* MTServices::createCompleteUploadRequest(bool isK7, const QString& uploadId,
                                                               const QVariantMap& parts)
{
    return new CompleteUploadRequest(this, isK7, uploadId, parts);
}

CancelRegisteredFileUpload* MTServices::createCancelRegisteredFileUpload(bool isK7, const QString& uploadId)
{
    return new CancelRegisteredFileUpload(this, isK7, uploadId);
}

QDebug operator<<(QDebug debug, MTServices::Error error)
{
    // Restores the stream's quoting and spacing on return, so noquote() does not affect what the
    // caller writes next.
    QDebugStateSaver saver(debug);
    switch (error) {
    case MTServices::Connection: debug.noquote() << "MTServices::Error::Connection"; break;
    case MTServices::Authentication: debug.noquote() << "MTServices::Error::Authentication"; break;
    case MTServices::Jwt: debug.noquote() << "MTServices::Error::Jwt"; break;
    // Prints nothing. There is no default case, so a compiler can warn when a new error value is
    // left out of the switch.
    case MTServices::NoError: break;
    }
    return debug;
}

AddOrInviteUsersRequest* MTServices::createAddUsersRequest(const QVariantList& usersList)
{
    // Adding and inviting share one request class; the last argument alone sets them apart.
    return madeForPage(new AddOrInviteUsersRequest(this, usersList, AddOrInviteUsersRequest::Add));
}

AddOrInviteUsersRequest* MTServices::createInviteUsersRequest(const QVariantList& usersList)
{
    return madeForPage(new AddOrInviteUsersRequest(this, usersList, AddOrInviteUsersRequest::Invite));
}

UserPlansRequest* MTServices::createUserPlansRequest()
{
    return madeForPage(new UserPlansRequest(this));
}

UserInfoRequest* MTServices::createUserInfoRequest()
{
    return madeForPage(new UserInfoRequest(this));
}

K7GetDestinationsRequest* MTServices::createK7GetDestinationsRequest()
{
    return madeForPage(new K7GetDestinationsRequest(this));
}

K7ListProjectsRequest* MTServices::createK7ListProjectsRequest(const QString& i_agencyId, const QString& i_searchString,
                                                               int i_page, int i_size)
{
    // Page and size are handed on unchanged; no range is checked at this point.
    return madeForPage(new K7ListProjectsRequest(this, i_agencyId, i_searchString, i_page, i_size));
}

K7ListProjectFoldersRequest* MTServices::createK7ListProjectFoldersRequest(const QString& i_agencyId,
                                                                           const QString& i_projectId,
                                                                           const QString& i_searchString, int i_page,
                                                                           int i_size)
{
    return madeForPage(new K7ListProjectFoldersRequest(this, i_agencyId, i_projectId, i_searchString, i_page, i_size));
}

K7GetProjectRequest* MTServices::createK7GetProjectRequest(const QString& i_agencyId, const QString& i_projectId)
{
    return madeForPage(new K7GetProjectRequest(this, i_agencyId, i_projectId));
}

K7ListFolderRequest* MTServices::createK7ListFolderRequest(const QString& i_agencyId, const QString& i_folderId,
                                                           const QString& i_searchString, int i_page, int i_size)
{
    return madeForPage(new K7ListFolderRequest(this, i_agencyId, i_folderId, i_searchString, i_page, i_size));
}

K7GetFolderRequest* MTServices::createK7GetFolderRequest(const QString& i_agencyId, const QString& i_folderId)
{
    return madeForPage(new K7GetFolderRequest(this, i_agencyId, i_folderId));
}

K7GetAssetRequest* MTServices::createK7GetAssetRequest(const QString& i_agencyId, const QString& i_assetId)
{
    return madeForPage(new K7GetAssetRequest(this, i_agencyId, i_assetId));
}

K7GetFileRequest* MTServices::createK7GetFileRequest(const QString& i_agencyId, const QString& i_fileId)
{
    return madeForPage(new K7GetFileRequest(this, i_agencyId, i_fileId));
}

ResetUserPassword* MTServices::createResetUserPasswordRequest(const QString& i_userId)
{
    return madeForPage(new ResetUserPassword(this, i_userId));
}

ChangeUserPassword* MTServices::createChangeUserPasswordRequest(const QString& i_oldPassword,
                                                                const QString& i_newPassword)
{
    // A successful change is also stored in the session's signed-in user.
    return madeForPage(new ChangeUserPassword(this, m_user, i_oldPassword, i_newPassword));
}

K7CreateFolderRequest* MTServices::createK7CreateFolderRequest(const QString& agencyId, const QString& parentFolderId,
                                                               const QString& folderName)
{
    // Built without madeForPage, like the factories that follow: the caller keeps the pointer, and
    // the destructor does not delete the request if it was never started.
    return new K7CreateFolderRequest(this, agencyId, parentFolderId, folderName);
}

IncomingTransfersRequest* MTServices::createIncomingTransfersRequest(int size)
{
    return new IncomingTransfersRequest(this, size);
}

TransferDetailsRequest* MTServices::createTransferDetailsRequest(const QString& transferId, int filesNumber)
{
    return new TransferDetailsRequest(this, transferId, filesNumber);
}

NewTransferRequest* MTServices::createNewTransferRequest(const QString& uuid, const QString& firstName,
                                                         const QString& lastName, const QString& sender,
                                                         const QStringList& recipients,
                                                         const QMap<QString, qint64>& files)
{
    return new NewTransferRequest(this, uuid, firstName, lastName, sender, recipients, files);
}

UploadCreditReservationRequest* MTServices::createUploadCreditReservationRequest(const QString& transferId,
                                                                                 qint64 bytesRequested)
{
    return new UploadCreditReservationRequest(this, transferId, bytesRequested);
}

GetFormAssociationRequest* MTServices::createGetFormAssociationRequest(const QString& associationId)
{
    return new GetFormAssociationRequest(this, associationId);
}

RedirectURLRequest* MTServices::createGetDownloadSignedUrlRequest(const QString& url)
{
    // Download and upload addresses are fetched by the same class, and the last argument says
    // which is wanted.
    return new RedirectURLRequest(this, url, RedirectURLRequest::Download);
}

RedirectURLRequest* MTServices::createGetUploadSignedUrlRequest(const QString& url)
{
    return new RedirectURLRequest(this, url, RedirectURLRequest::Upload);
}

RegisterNewTransfer* MTServices::createRegisterNewTransferRequest(const RegisterNewTransfer::Request& request)
{
    return new RegisterNewTransfer(this, request);
}

RegisterTransferFiles* MTServices::createRegisterTransferFilesRequest(const RegisterTransferFiles::Request& request)
{
    return new RegisterTransferFiles(this, request);
}
