#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QJsonArray>
#include <QMap>
#include <QPair>
#include <QString>

#include <mutex>

class ServiceStandIn;

// Middle-tier routes of the stand-in, each with a default answer that a test can replace:
//   GET  /config                              the environment's server-side settings
//   GET  /login/sources                       the sign-in sources
//   GET  /options/countries                   {"options": defaultCountries()}
//   HEAD /info                                200
//   GET  /update/win/upk, /update/win/exe_headless   an answer offering the running version
//   POST /headless/createUpdateSubscription   200 {}
//   POST /v2/crashReports                     201 {"url": upload address for the posted uuid}
//   PUT  /v2/crashReports/UUID                200 {}
//   GET  /packages/NAME                       a package set by the test; "Range: bytes=a-" is
//                                             answered 206 with "Content-Range" (416 beyond
//                                             the end) unless Range is switched off
// Scripted answers of the stand-in still come first.
class MiddleTierRoutes {
public:
    MiddleTierRoutes();
    MiddleTierRoutes(const MiddleTierRoutes&) = delete;
    MiddleTierRoutes& operator=(const MiddleTierRoutes&) = delete;

    void install(ServiceStandIn& standIn);

    // Replaces a route's answer; path as the route serves it (e.g. "/update/win/upk").
    void setAnswer(const QByteArray& method, const QByteArray& path, int status, const QByteArray& body);
    // Default answers back, packages gone, Range honoured.
    void reset();

    static QString packagePath(const QString& name) { return QStringLiteral("/packages/") + name; }
    // The countries the default answer lists: {"value": ISO code, "description": name} each.
    static QJsonArray defaultCountries();
    void setPackage(const QString& name, const QByteArray& content);
    // When on, package downloads answer 200 with the whole package whatever Range asks.
    void setIgnoreRange(bool ignore);

private:
    using Answer = QPair<int, QByteArray>;

    void answerJson(const QByteArray& method, const QByteArray& path, const Answer& fallback);
    void handlePackage(const httplib::Request& request, const QString& name);
    void handleCrashReport(const httplib::Request& request);

    mutable std::mutex m_mutex;
    QMap<QPair<QByteArray, QByteArray>, Answer> m_answers;
    QMap<QString, QByteArray> m_packages;
    bool m_ignoreRange = false;
};
