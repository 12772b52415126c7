#include "SharedCookieJar.h"

#include <QMutexLocker>
#include <QNetworkCookie>
#include <QUrl>

SharedCookieJar::SharedCookieJar(QObject* parent)
    : QNetworkCookieJar(parent)
{
}

SharedCookieJar::~SharedCookieJar() = default;

QList<QNetworkCookie> SharedCookieJar::cookiesForUrl(const QUrl& url) const
{
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool SharedCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
}

bool SharedCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::insertCookie(cookie);
}

bool SharedCookieJar::updateCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::updateCookie(cookie);
}

bool SharedCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::deleteCookie(cookie);
}

bool SharedCookieJar::validateCookie(const QNetworkCookie& cookie, const QUrl& url) const
{
    QMutexLocker locker(&m_mutex);
    return QNetworkCookieJar::validateCookie(cookie, url);
}
