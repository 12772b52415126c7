#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

class ServiceStandIn;

// Sign-in of the stand-in's middle tier and the cookie gate of its authenticated routes:
//   POST /login  {"login", "password", "sourceId"} or {"sourceId", "jwt"}. A known account is
//                answered 200 {"userId": id} (the token form adds "jwtStatus": true) with the
//                header "x-auth-token" and a cookie "sid", both fresh for every sign-in; anything
//                else 401 (the token form with {"jwtStatus": false}).
// A route added through addAuthenticatedRoute answers 401 while the gate is on, unless the
// request presents the cookie of the latest sign-in.
class SignInRoutes {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    enum class Expiry { Tomorrow, SecondAgo, Session };

    SignInRoutes();
    ~SignInRoutes();
    SignInRoutes(const SignInRoutes&) = delete;
    SignInRoutes& operator=(const SignInRoutes&) = delete;

    void install(ServiceStandIn& standIn);
    // Without a handler the route answers 200 {"path": the path}.
    void addAuthenticatedRoute(ServiceStandIn& standIn, const std::string& method, const std::string& pathPattern,
                               Handler handler = Handler());

    void addAccount(const QString& login, const QString& password, const QString& userId);
    // A password change of the account signed in last, as PUT /user/me makes it: false, and
    // nothing changed, unless current is its password and next is not empty. Its sign-ins take
    // next from then on.
    bool changePassword(const QString& current, const QString& next);
    void addToken(const QString& jwt, const QString& userId);
    // Sign-ins of this user get this token every time instead of a fresh one, so that a
    // messaging server can know it as the user's password.
    void setAccountToken(const QString& userId, const QByteArray& token);
    void setCookieGate(bool on);
    void setCookieExpiry(Expiry expiry);
    // When off, a successful answer carries no "userId".
    void setAnswerUserId(bool on);
    // While on, sign-ins wait (at most 30 s) until releaseSignIns.
    void holdSignIns(bool on);
    void releaseSignIns();
    // Called with the user id and the new token before each successful sign-in is answered
    // (in the stand-in's thread), e.g. to make the token the user's XMPP password.
    void setTokenListener(std::function<void(const QString& userId, const QByteArray& token)> listener);
    // Releases everything for good: before the stand-in stops.
    void shutdown();
    // Accounts, tokens and sessions forgotten, defaults back, the count at 0.
    void reset();

    // Sign-ins received, and of them those answered.
    int signInCount() const;
    int answeredCount() const;
    // "sid=VALUE" of the latest sign-in; empty before the first.
    QByteArray currentCookie() const;
    QByteArray lastToken() const;

private:
    void handleLogin(const httplib::Request& request, httplib::Response& response);
    bool presentsSession(const httplib::Request& request) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    QMap<QString, QPair<QString, QString>> m_accounts; // login to (password, user id)
    QMap<QString, QString> m_tokens;                    // jwt to user id
    QMap<QString, QByteArray> m_accountTokens;          // user id to its fixed token
    bool m_gate = false;
    Expiry m_expiry = Expiry::Tomorrow;
    bool m_answerUserId = true;
    bool m_hold = false;
    quint64 m_releases = 0;
    bool m_shutdown = false;
    int m_signIns = 0;
    int m_answered = 0;
    int m_serial = 0;
    QByteArray m_session;
    QString m_sessionUserId;
    QByteArray m_token;
    std::function<void(const QString&, const QByteArray&)> m_tokenListener;
};
