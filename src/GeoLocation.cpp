/*
 * Runs one HTTP look-up from construction to self-deletion. The constructor sends the request,
 * requestFinished reads the two numbers from the JSON answer, and report hands them to the
 * callback and schedules the deletion. Without a manager or a reply, report runs inside the
 * constructor, so the callback can fire before the caller has the new object's pointer. Objects
 * must be created with new, because report calls deleteLater.
 */
#include "GeoLocation.h"

#include "shipworks.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

#include <limits>

namespace {
// Zero would not do as the mark, since it is a valid latitude and longitude.
const double unknown = std::numeric_limits<double>::infinity();

// A missing key or a number sent as text, such as "52.5", counts as unknown. Each coordinate is
// judged alone, so one can be known without the other.
double coordinate(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isDouble() ? value.toDouble() : unknown;
}
} // namespace

GeoLocation::GeoLocation(QNetworkAccessManager* manager, const QString& url, Callback callback)
    : m_callback(std::move(callback))
{
    if (manager) {
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("User-Agent", shipworks::UserAgent().toUtf8());
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        m_reply = manager->get(request);
    }
    if (!m_reply) {
        qDebug().noquote() << "GeoLocation::GeoLocation: no request for" << LogRedaction::url(url);
        report(unknown, unknown);
        return;
    }
    connect(m_reply.data(), &QNetworkReply::finished, this, &GeoLocation::requestFinished);
    connect(manager, &QNetworkAccessManager::sslErrors, this, &GeoLocation::handleSslErrors);
}

GeoLocation::~GeoLocation()
{
    if (m_reply) {
        // abort() makes the reply emit finished; disconnecting first keeps that from running
        // requestFinished and the callback on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void GeoLocation::requestFinished()
{
    QNetworkReply* reply = m_reply.data();
    if (!reply)
        return;
    // Cleared so that the destructor does not abort a reply that is already done. The reply is the
    // sender of the running signal, hence deleteLater below.
    m_reply.clear();
    reply->deleteLater();

    double latitude = unknown;
    double longitude = unknown;
    // An error page says nothing about the position.
    if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0) {
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        latitude = coordinate(answer, QStringLiteral("latitude"));
        longitude = coordinate(answer, QStringLiteral("longitude"));
    } else if (reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << "GeoLocation::requestFinished: failed:" << int(reply->error());
    }
    report(latitude, longitude);
}

void GeoLocation::handleSslErrors(QNetworkReply*, const QList<QSslError>& errors)
{
    // Logged only; nothing is ignored, so the request fails.
    for (const QSslError& error : errors)
        qWarning().noquote() << "GeoLocation: SSL error: " + error.errorString();
}

void GeoLocation::report(double latitude, double longitude)
{
    if (m_callback)
        m_callback(latitude, longitude);
    deleteLater();
}
