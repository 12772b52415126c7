#include "SignInRoutes.h"

#include "ServiceStandIn.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QUuid>

#include <chrono>

namespace {

const char* const jsonType = "application/json; charset=utf-8";

QByteArray httpDate(const QDateTime& time)
{
    // The C locale keeps day and month names English on any system, and the quotes keep the
    // letters of GMT from being read as format codes.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

void answerJson(httplib::Response& response, int status, const QJsonObject& body)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), jsonType);
}

} // namespace

SignInRoutes::SignInRoutes() = default;

SignInRoutes::~SignInRoutes()
{
    shutdown();
}

void SignInRoutes::install(ServiceStandIn& standIn)
{
    standIn.addRoute("POST", "/login",
                     [this](const httplib::Request& request, httplib::Response& response) { handleLogin(request, response); });
}

void SignInRoutes::addAuthenticatedRoute(ServiceStandIn& standIn, const std::string& method,
                                         const std::string& pathPattern, Handler handler)
{
    // The gate is tested on each request, not here, so setCookieGate() also affects routes added
    // earlier. presentsSession() has let go of m_mutex before the handler runs, so a handler may
    // call changePassword() and the like.
    standIn.addRoute(method, pathPattern, [this, handler](const httplib::Request& request, httplib::Response& response) {
        if (!presentsSession(request)) {
            answerJson(response, 401, QJsonObject{{QStringLiteral("message"), QStringLiteral("not signed in")}});
            return;
        }
        if (handler) {
            handler(request, response);
            return;
        }
        answerJson(response, 200, QJsonObject{{QStringLiteral("path"), QString::fromStdString(request.path)}});
    });
}

void SignInRoutes::addAccount(const QString& login, const QString& password, const QString& userId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts.insert(login, qMakePair(password, userId));
}

bool SignInRoutes::changePassword(const QString& current, const QString& next)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sessionUserId.isEmpty() || next.isEmpty())
        return false;
    bool changed = false;
    // Accounts are keyed by login, so the user id has to be searched for. If several logins share
    // it, each one whose password equals current is changed. The session itself stays valid.
    for (auto it = m_accounts.begin(); it != m_accounts.end(); ++it) {
        if (it.value().second == m_sessionUserId && it.value().first == current) {
            it.value().first = next;
            changed = true;
        }
    }
    return changed;
}

void SignInRoutes::setAccountToken(const QString& userId, const QByteArray& token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accountTokens.insert(userId, token);
}

void SignInRoutes::addToken(const QString& jwt, const QString& userId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens.insert(jwt, userId);
}

void SignInRoutes::setCookieGate(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gate = on;
}

void SignInRoutes::setCookieExpiry(Expiry expiry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expiry = expiry;
}

void SignInRoutes::setAnswerUserId(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerUserId = on;
}

void SignInRoutes::holdSignIns(bool on)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = on;
        // A waiting sign-in compares this counter with the value it saw on arrival. If it saw 4, a
        // release (5) followed at once by a new hold (6) still lets it go, although m_hold is true
        // again when it wakes.
        ++m_releases;
    }
    m_released.notify_all();
}

void SignInRoutes::releaseSignIns()
{
    holdSignIns(false);
}

void SignInRoutes::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Nothing sets this back, not even reset(): later sign-ins return at once without an
        // answer.
        m_shutdown = true;
        m_hold = false;
    }
    m_released.notify_all();
}

void SignInRoutes::setTokenListener(std::function<void(const QString&, const QByteArray&)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenListener = std::move(listener);
}

void SignInRoutes::reset()
{
    {
        // m_serial is left running, so session numbers do not repeat after a reset. A held sign-in
        // that wakes now finds the tables empty and gets 401, unless its account has been added
        // again by then.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tokenListener = nullptr;
        m_accounts.clear();
        m_tokens.clear();
        m_accountTokens.clear();
        m_gate = false;
        m_expiry = Expiry::Tomorrow;
        m_answerUserId = true;
        m_hold = false;
        ++m_releases;
        m_signIns = 0;
        m_answered = 0;
        m_session.clear();
        m_sessionUserId.clear();
        m_token.clear();
    }
    m_released.notify_all();
}

int SignInRoutes::signInCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signIns;
}

int SignInRoutes::answeredCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered;
}

QByteArray SignInRoutes::currentCookie() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session.isEmpty() ? QByteArray() : "sid=" + m_session;
}

QByteArray SignInRoutes::lastToken() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_token;
}

void SignInRoutes::handleLogin(const httplib::Request& request, httplib::Response& response)
{
    // A body that is not a JSON object becomes an empty one and is treated as a password sign-in
    // with an empty login.
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    const bool tokenForm = body.contains(QStringLiteral("jwt"));

    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before the wait, so a test can see that a held sign-in has arrived.
    ++m_signIns;
    const quint64 releases = m_releases;
    // The wait gives up m_mutex, so the other methods keep working meanwhile. Without a hold it
    // returns at once; after 30 s the sign-in is answered even though the hold is still on.
    m_released.wait_for(lock, std::chrono::seconds(30),
                        [&] { return m_shutdown || !m_hold || m_releases != releases; });
    if (m_shutdown)
        return;
    // Refused sign-ins count as answered too.
    ++m_answered;

    QString userId;
    bool known = false;
    if (tokenForm) {
        const auto it = m_tokens.constFind(body.value(QStringLiteral("jwt")).toString());
        known = it != m_tokens.constEnd();
        if (known)
            userId = it.value();
    } else {
        const auto it = m_accounts.constFind(body.value(QStringLiteral("login")).toString());
        known = it != m_accounts.constEnd() && it.value().first == body.value(QStringLiteral("password")).toString();
        if (known)
            userId = it.value().second;
    }
    // A refusal returns before the session is touched, so the cookie of an earlier sign-in stays
    // good.
    if (!known) {
        QJsonObject answer{{QStringLiteral("message"), QStringLiteral("invalid credentials")}};
        if (tokenForm)
            answer.insert(QStringLiteral("jwtStatus"), false);
        answerJson(response, 401, answer);
        return;
    }

    ++m_serial;
    m_session = "session-" + QByteArray::number(m_serial) + '-'
        + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    m_sessionUserId = userId;
    m_token = m_accountTokens.value(userId);
    if (m_token.isEmpty())
        m_token = "token-" + QByteArray::number(m_serial) + '-' + QUuid::createUuid().toByteArray(QUuid::Id128);
    QByteArray cookie = "sid=" + m_session + "; Path=/; HttpOnly";
    // Expiry::Session adds no Expires, which makes it a cookie the client keeps only for its
    // session. The date matters to the client alone: presentsSession() compares just the value.
    if (m_expiry == Expiry::Tomorrow)
        cookie += "; Expires=" + httpDate(QDateTime::currentDateTimeUtc().addDays(1));
    else if (m_expiry == Expiry::SecondAgo)
        cookie += "; Expires=" + httpDate(QDateTime::currentDateTimeUtc().addSecs(-1));
    response.set_header("Set-Cookie", cookie.toStdString());
    response.set_header("x-auth-token", m_token.toStdString());
    // The listener runs with m_mutex held, so it must not call a method of this object that locks
    // it, or the thread would block on itself.
    if (m_tokenListener)
        m_tokenListener(userId, m_token);

    QJsonObject answer;
    if (m_answerUserId)
        answer.insert(QStringLiteral("userId"), userId);
    if (tokenForm)
        answer.insert(QStringLiteral("jwtStatus"), true);
    answerJson(response, 200, answer);
}

bool SignInRoutes::presentsSession(const httplib::Request& request) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_gate)
        return true;
    // Without this check a bare "sid=" would match before the first sign-in.
    if (m_session.isEmpty())
        return false;
    const QByteArray wanted = "sid=" + m_session;
    // "a=1; sid=X" splits into "a=1" and " sid=X"; trimming takes off the space after the
    // semicolon.
    const QList<QByteArray> cookies = QByteArray::fromStdString(request.get_header_value("Cookie")).split(';');
    for (const QByteArray& cookie : cookies) {
        if (cookie.trimmed() == wanted)
            return true;
    }
    return false;
}
