/*
 * Serializes cookie access with one mutex and passes each operation to the wrapped jar, or to the
 * base class's own store when there is none. The lock covers a single call, so a sequence of calls
 * is not atomic. If the wrapped jar is destroyed elsewhere, its QPointer becomes null and later
 * calls use the own store.
 */
#include "Networking/MTServices/SharedCookieJar.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QUrl>

SharedCookieJar::SharedCookieJar(QObject* parent)
    : QNetworkCookieJar(parent)
{
}

SharedCookieJar::SharedCookieJar(QNetworkCookieJar* wrapped, QObject* parent)
    : QNetworkCookieJar(parent)
    , m_wrapped(wrapped)
{
    // setParent works only within one thread, so this jar must be created in the thread the
    // wrapped jar lives in.
    if (wrapped && (!wrapped->parent() || qobject_cast<QNetworkAccessManager*>(wrapped->parent())))
        wrapped->setParent(this);
}

SharedCookieJar::~SharedCookieJar() = default;

QList<QNetworkCookie> SharedCookieJar::cookiesForUrl(const QUrl& url) const
{
    QMutexLocker locker(&m_mutex);
    return m_wrapped ? m_wrapped->cookiesForUrl(url) : QNetworkCookieJar::cookiesForUrl(url);
}

bool SharedCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    // Without a wrapped jar the base calls validateCookie and insertCookie on this object, and
    // both lock again in the same thread; a non-recursive mutex would deadlock.
    QMutexLocker locker(&m_mutex);
    return m_wrapped ? m_wrapped->setCookiesFromUrl(cookieList, url)
                     : QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
}

bool SharedCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&m_mutex);
    return m_wrapped ? m_wrapped->insertCookie(cookie) : QNetworkCookieJar::insertCookie(cookie);
}

bool SharedCookieJar::updateCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&m_mutex);
    return m_wrapped ? m_wrapped->updateCookie(cookie) : QNetworkCookieJar::updateCookie(cookie);
}

bool SharedCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&m_mutex);
    return m_wrapped ? m_wrapped->deleteCookie(cookie) : QNetworkCookieJar::deleteCookie(cookie);
}

bool SharedCookieJar::validateCookie(const QNetworkCookie& cookie, const QUrl& url) const
{
    // Reached only for this jar's own store: a wrapped jar validates inside its own operations.
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::validateCookie(cookie, url);
}
