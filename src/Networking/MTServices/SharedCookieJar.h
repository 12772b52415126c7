#pragma once

#include "utils/shipworks_global.h"

#include <QNetworkCookieJar>
#include <QPointer>
#include <QRecursiveMutex>

// The session cookie jar: the shared manager in the GUI thread and the keep-alive's manager in
// its own thread read and write it at the same time. Every access goes through one lock
// (recursive: the base's operations call one another).
//
// It may wrap the jar the program installed on the manager (a persistent one, say): every
// access then reaches that jar under the lock, so its cookies and its own behaviour stay.
class SHIPWORKS_AUTOTEST_EXPORT SharedCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit SharedCookieJar(QObject* parent = nullptr);
    // Takes the wrapped jar over when it has no owner or the manager owns it (the manager would
    // delete it when given this one); a jar with another owner stays with it.
    explicit SharedCookieJar(QNetworkCookieJar* wrapped, QObject* parent = nullptr);
    ~SharedCookieJar() override;

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

protected:
    bool validateCookie(const QNetworkCookie& cookie, const QUrl& url) const override;

private:
    mutable QRecursiveMutex m_mutex;
    QPointer<QNetworkCookieJar> m_wrapped;
};
