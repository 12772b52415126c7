/*
 * Serves canned middle-tier answers and downloads of packages held in memory. install() registers
 * handlers that capture this object, so it must outlive the routes. JSON handlers go through
 * answerJson(), which prefers an answer set by the test over the default, and package requests go
 * through handlePackage(). The setters and the handlers share the maps and the range flag under
 * one mutex. Responses are written as raw HTTP text through the current StandInConnection, and the
 * httplib::Response passed in stays unused.
 */
#include "MiddleTierRoutes.h"

#include "ServiceStandIn.h"
#include "StandInConnection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Builds the whole response as text. Each line in headers must end with CRLF, since Content-Length
// is appended directly after them. Without the body, Content-Length still gives its size, as an
// answer to HEAD may.
void answerRaw(int status, const QByteArray& headers, const QByteArray& body, bool withBody = true)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n" + headers
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    if (withBody)
        bytes += body;
    StandInConnection::current()->answerRaw(bytes);
}

const QByteArray jsonType = "Content-Type: application/json; charset=utf-8\r\n";

const QByteArray defaultConfig = R"({"XMPP": "xmpp.standin.test", "mtPingInterval": -1})";
const QByteArray defaultSources
    = R"([{"_id": "src-1", "name": "Halvoren", "allowLogin": true, "disabled": []}])";
// The two raw strings are joined into a single JSON object, so the comma closing the first one is
// needed.
const QByteArray defaultUpdate
    = R"({"version": "2.0.19.3647", "branch": "HalvorenProd", "url": "https://packages.standin.test/Halvoren.upk",)"
      R"( "totalBytes": 1000, "checksum": "00000000000000000000000000000000"})";

} // namespace

MiddleTierRoutes::MiddleTierRoutes() = default;

QJsonArray MiddleTierRoutes::defaultCountries()
{
    const char* const countries[][2] = {{"AT", "Austria"}, {"BE", "Belgium"}, {"FR", "France"},
                                        {"DE", "Germany"}, {"IE", "Ireland"}, {"NL", "Netherlands"},
                                        {"ES", "Spain"}, {"GB", "United Kingdom"}, {"US", "United States"}};
    QJsonArray list;
    for (const auto& country : countries)
        list.append(QJsonObject{{QStringLiteral("value"), QString::fromLatin1(country[0])},
                                {QStringLiteral("description"), QString::fromLatin1(country[1])}});
    return list;
}

void MiddleTierRoutes::install(ServiceStandIn& standIn)
{
    // Makes a handler for a fixed route. It copies the body, because the countries text below is
    // local to install(), but keeps method and path as plain pointers, so these must be string
    // literals or live as long as the routes.
    const auto json = [this](const char* method, const char* path, int status, const QByteArray& body) {
        return [this, method, path, status, body](const httplib::Request&, httplib::Response&) {
            answerJson(method, path, Answer(status, body));
        };
    };
    standIn.addRoute("GET", "/config", json("GET", "/config", 200, defaultConfig));
    standIn.addRoute("GET", "/login/sources", json("GET", "/login/sources", 200, defaultSources));
    const QByteArray countries
        = QJsonDocument(QJsonObject{{QStringLiteral("options"), defaultCountries()}}).toJson(QJsonDocument::Compact);
    standIn.addRoute("GET", "/options/countries", json("GET", "/options/countries", 200, countries));
    standIn.addRoute("HEAD", "/info", json("HEAD", "/info", 200, QByteArray()));
    standIn.addRoute("GET", "/update/win/upk", json("GET", "/update/win/upk", 200, defaultUpdate));
    standIn.addRoute("GET", "/update/win/exe_headless", json("GET", "/update/win/exe_headless", 200, defaultUpdate));
    standIn.addRoute("POST", "/headless/createUpdateSubscription",
                     json("POST", "/headless/createUpdateSubscription", 200, "{}"));
    standIn.addRoute("POST", "/v2/crashReports",
                     [this](const httplib::Request& request, httplib::Response&) { handleCrashReport(request); });
    standIn.addRoute("PUT", "/v2/crashReports/*", [this](const httplib::Request& request, httplib::Response&) {
        // The path actually requested is the key here, so a test can replace the answer for a
        // single upload, for example "/v2/crashReports/u1", but not for the pattern with its "*".
        answerJson("PUT", QByteArray::fromStdString(request.path), Answer(200, "{}"));
    });
    standIn.addRoute("GET", "/packages/*",
                     [this](const httplib::Request& request, httplib::Response&, const ServiceStandIn::PathParts& parts) {
                         // The first part is what the "*" took, which is the package name.
                         handlePackage(request, QString::fromStdString(parts.at(0)));
                     });
}

void MiddleTierRoutes::setAnswer(const QByteArray& method, const QByteArray& path, int status, const QByteArray& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call for the same method and path replaces the first. The key must match exactly
    // what the handler passes to answerJson(); package downloads do not look here.
    m_answers.insert(qMakePair(method, path), Answer(status, body));
}

// Clears everything under one lock, so a request sees the state from before or after the reset,
// not a mixture. The routes stay installed.
void MiddleTierRoutes::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.clear();
    m_packages.clear();
    m_ignoreRange = false;
}

void MiddleTierRoutes::setPackage(const QString& name, const QByteArray& content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packages.insert(name, content);
}

void MiddleTierRoutes::setIgnoreRange(bool ignore)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ignoreRange = ignore;
}

void MiddleTierRoutes::answerJson(const QByteArray& method, const QByteArray& path, const Answer& fallback)
{
    Answer answer = fallback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The answer is copied out under the lock and sent after it is released, so a slow client
        // does not hold up setters or other requests.
        answer = m_answers.value(qMakePair(method, path), fallback);
    }
    // An answer without a body carries no Content-Type. A HEAD answer leaves its body out even
    // when the test has set one.
    answerRaw(answer.first, answer.second.isEmpty() ? QByteArray() : jsonType, answer.second, method != "HEAD");
}

void MiddleTierRoutes::handleCrashReport(const httplib::Request& request)
{
    const QJsonObject posted = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    // A malformed body or a missing uuid gives an empty string and is still answered 201, with
    // nothing between "crashReports/" and the query.
    const QString uuid = posted.value(QStringLiteral("uuid")).toString();
    const QJsonObject answer{{QStringLiteral("url"),
                              QStringLiteral("https://storage.standin.test/crashReports/") + uuid
                                  + QStringLiteral("?X-Amz-Signature=standin")}};
    answerJson("POST", "/v2/crashReports", Answer(201, QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

void MiddleTierRoutes::handlePackage(const httplib::Request& request, const QString& name)
{
    QByteArray content;
    bool found = false;
    bool ignoreRange = false;
    {
        // Content and flag are read under the same lock, so both belong to one state. The copy is
        // cheap because QByteArray shares its data, and it stays intact if the test replaces the
        // package during the download.
        std::lock_guard<std::mutex> lock(m_mutex);
        found = m_packages.contains(name);
        content = m_packages.value(name);
        ignoreRange = m_ignoreRange;
    }
    if (!found) {
        answerRaw(404, QByteArray(), QByteArray());
        return;
    }
    const QByteArray type = "Content-Type: application/octet-stream\r\n";
    // Takes a single range with a start, such as "bytes=4-" or "bytes=4-7". Anything else, such as
    // "bytes=-5" or a list of ranges, does not match and gets the whole package with 200.
    static const QRegularExpression rangePattern(QStringLiteral("\\Abytes=(\\d+)-(\\d*)\\z"));
    const QRegularExpressionMatch range
        = rangePattern.match(QString::fromStdString(request.get_header_value("Range")).trimmed());
    if (ignoreRange || !range.hasMatch()) {
        answerRaw(200, type, content);
        return;
    }
    const qint64 size = content.size();
    const qint64 first = range.captured(1).toLongLong();
    // An open end means up to the last byte: for 10 bytes, "bytes=4-" gives 4 to 9, so 6 bytes are
    // sent with "bytes 4-9/10".
    qint64 last = range.captured(2).isEmpty() ? size - 1 : range.captured(2).toLongLong();
    // Offsets count from 0, so a start equal to the size is already past the end. An empty package
    // therefore answers 416 to any start.
    if (first >= size) {
        answerRaw(416, "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", QByteArray());
        return;
    }
    // An end past the package is cut back: for 10 bytes, "bytes=8-99" sends bytes 8 and 9.
    last = qMin(last, size - 1);
    answerRaw(206,
              type + "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                  + QByteArray::number(size) + "\r\n",
              content.mid(int(first), int(last - first + 1)));
}
