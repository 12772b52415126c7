#pragma once

#include "shipworks_global.h"

#include <QNetworkCookieJar>
#include <QRecursiveMutex>

// The session cookie jar: the shared manager in the GUI thread and the keep-alive's manager in
// its own thread read and write it at the same time. Every access goes through one lock
// (recursive: the base's operations call one another).
class SHIPWORKS_EXPORT SharedCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit SharedCookieJar(QObject* parent = nullptr);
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
};
