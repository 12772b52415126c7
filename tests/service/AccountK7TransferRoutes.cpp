/*
 * Answers a client's account, browsing, transfer and redirect requests from a small in-memory
 * state, for tests that run without the real service. install binds each path to a lambda, which
 * either answers a fixed object itself or calls a handle method of this object. Those methods
 * check the input first, refuse with a 4xx status when it does not fit, and otherwise echo what
 * they understood. Tests steer the answers through the setters, the environment or the refusals
 * route. Setters and handlers share the fields under one mutex that is not recursive, so code
 * holding it must not call a method that locks again.
 */
#include "AccountK7TransferRoutes.h"

#include "JsonRouteAnswers.h"
#include "ServiceStandIn.h"
#include "SignInRoutes.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>
#include <utility>

const QString AccountK7TransferRoutes::defaultPassword = QStringLiteral("old-secret");
// In bytes, and inclusive: with this default a reservation of 1000000 is granted and one of
// 1000001 gets 402.
const qint64 AccountK7TransferRoutes::defaultCredit = 1000000;
const QString AccountK7TransferRoutes::signatureQuery = QStringLiteral("X-Amz-Signature=standin");

// 75 of 100 GiB are available, so a page showing usage has 25 GiB to show. The sizes are doubles
// because JSON numbers are, and 100 GiB would not fit a 32-bit int.
QJsonObject AccountK7TransferRoutes::defaultPlan()
{
    const double gib = 1073741824.0;
    // At noon UTC: the same date wherever the page shows it, up to eleven hours away.
    const auto noon = [](int year, int month, int day) {
        return double(QDateTime(QDate(year, month, day), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
    };
    return QJsonObject{
        {QStringLiteral("subscriptionPackage"), QStringLiteral("pro")},
        {QStringLiteral("currentBytes"),
         QJsonObject{{QStringLiteral("total"), 100 * gib}, {QStringLiteral("available"), 75 * gib}}},
        {QStringLiteral("subscriptionLastRenewedAt"), noon(2026, 12, 1)},
        {QStringLiteral("subscriptionRenewsAt"), noon(2027, 1, 1)}};
}

namespace {

using jsonroute::answer;
using jsonroute::bodyOf;
using jsonroute::refuse;

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// A parameter that was not sent reads as empty text, and toInt then makes it 0. The handlers rely
// on this to treat a missing number like a bad one.
QString param(const httplib::Request& request, const char* name)
{
    return text(request.get_param_value(name));
}

// What the route's wildcard took (an id), or nothing.
QString idIn(const ServiceStandIn::PathParts& parts)
{
    return parts.empty() ? QString() : text(parts.front());
}

// A refusal's status, or 0 for none.
bool isRefusalStatus(int status)
{
    return status == 0 || (status >= 400 && status <= 599);
}

// The start times fall as i grows: incoming-1 has 1699999940000 and incoming-3 has 1699999820000.
// The list is thus already newest first, the order handleIncoming requires in the query but does
// not produce by sorting.
QJsonArray defaultIncoming()
{
    QJsonArray transfers;
    for (int i = 1; i <= 3; ++i) {
        transfers.append(QJsonObject{
            {QStringLiteral("id"), QStringLiteral("incoming-%1").arg(i)},
            {QStringLiteral("filesInTransfer"), i},
            {QStringLiteral("senderInfo"),
             QJsonObject{{QStringLiteral("sender"), QStringLiteral("library@morvanta")},
                         {QStringLiteral("started"), 1700000000000.0 - i * 60000.0}}}});
    }
    return transfers;
}

} // namespace

AccountK7TransferRoutes::AccountK7TransferRoutes()
{
    reset();
}

// The folder and reservation serials are left alone, so ids handed out after a reset do not repeat
// earlier ones.
void AccountK7TransferRoutes::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_password = defaultPassword;
    m_credit = defaultCredit;
    m_incoming = defaultIncoming();
    m_details.clear();
    m_conversionFile = "<xsl:stylesheet/>";
    m_rosterRefusal = 0;
    m_invitesRefusal = 0;
}

void AccountK7TransferRoutes::setPassword(const QString& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_password = password;
}

void AccountK7TransferRoutes::followSignIns(SignInRoutes* signIns)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signIns = signIns;
}

// Without sign-ins to follow this is the password being checked. With them it is only a copy,
// updated by setPassword, reset and each accepted change.
QString AccountK7TransferRoutes::password() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_password;
}

void AccountK7TransferRoutes::setCredit(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credit = bytes;
}

// The order given is the order answered; handleIncoming only cuts the list at the requested size.
void AccountK7TransferRoutes::setIncomingTransfers(const QJsonArray& transfers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_incoming = transfers;
}

// A second record for the same id replaces the first. Ids without a record get a generated one
// from handleDetails.
void AccountK7TransferRoutes::setTransferDetails(const QString& id, const QJsonObject& transfer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_details.insert(id, transfer);
}

void AccountK7TransferRoutes::setConversionFile(const QByteArray& stylesheet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_conversionFile = stylesheet;
}

// Stores the status as given; the environment switches and the refusals route check its range
// before they call this.
void AccountK7TransferRoutes::refusePeople(PeopleRoute route, int status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    (route == PeopleRoute::Roster ? m_rosterRefusal : m_invitesRefusal) = status;
}

void AccountK7TransferRoutes::refusePeopleAsEnvironmentSays()
{
    const std::pair<const char*, PeopleRoute> switches[] = {{"HV_SERVICE_REFUSE_ROSTER", PeopleRoute::Roster},
                                                            {"HV_SERVICE_REFUSE_INVITES", PeopleRoute::Invites}};
    for (const auto& entry : switches) {
        if (!qEnvironmentVariableIsSet(entry.first))
            continue;
        bool number = false;
        // The conversion gives 0 for text that is no number, and 0 is also the valid value for no
        // refusal. Only the flag tells them apart: "0" clears the refusal, while "abc" is reported
        // and changes nothing.
        const int status = qEnvironmentVariableIntValue(entry.first, &number);
        if (!number || !isRefusalStatus(status)) {
            std::fprintf(stderr, "%s is neither 0 nor a status of 400 to 599: ignored\n", entry.first);
            // A bad value skips its own switch only, so the other variable still takes effect.
            continue;
        }
        refusePeople(entry.second, status);
    }
}

void AccountK7TransferRoutes::install(ServiceStandIn& standIn)
{
    using Request = httplib::Request;
    using Response = httplib::Response;

    // Account.
    standIn.addRoute("GET", "/users/me", [](const Request&, Response& response) {
        answer(response, 200,
               QJsonObject{{QStringLiteral("user"),
                            QJsonObject{{QStringLiteral("_id"), QStringLiteral("user-1")},
                                        {QStringLiteral("email"), QStringLiteral("alice@example.com")},
                                        {QStringLiteral("firstName"), QStringLiteral("Alice")},
                                        {QStringLiteral("lastName"), QStringLiteral("Example")},
                                        {QStringLiteral("isSidecar"), false}}}});
    });
    standIn.addRoute("GET", "/users/me/plans", [](const Request&, Response& response) {
        answer(response, 200, QJsonObject{{QStringLiteral("plans"), QJsonArray{defaultPlan()}}});
    });
    // One handler serves both paths and tells them apart by the request's path, since each has its
    // own refusal status.
    const auto roster = [this](const Request& request, Response& response) { handleRoster(request, response); };
    standIn.addRoute("POST", "/users/me/roster", roster);
    standIn.addRoute("POST", "/invites", roster);
    standIn.addRoute("PUT", "/user/me",
                     [this](const Request& request, Response& response) { handlePasswordChange(request, response); });
    // Nothing is stored here and the password stays as it is; the answer only confirms the user
    // id.
    standIn.addRoute("POST", "/resetpassword/mail", [](const Request& request, Response& response) {
        const QString userId = bodyOf(request).value(QStringLiteral("userId")).toString();
        if (userId.isEmpty()) {
            refuse(response, 400, QStringLiteral("userId is required"));
            return;
        }
        answer(response, 200, QJsonObject{{QStringLiteral("userId"), userId}, {QStringLiteral("sent"), true}});
    });

    // K7 browsing. Ids are matched in the decoded path, so an encoded "/" stays inside them.
    standIn.addRoute("GET", "/destinations/list", [](const Request&, Response& response) {
        answer(response, 200,
               QJsonObject{{QStringLiteral("destinations"),
                            QJsonArray{QJsonObject{{QStringLiteral("_id"), QStringLiteral("library@morvanta")},
                                                   {QStringLiteral("name"), QStringLiteral("Library")},
                                                   {QStringLiteral("agencyId"), QStringLiteral("agency-1")}}}}});
    });
    // Makes a handler that labels its answers with kind, so that a test can see which route took
    // the request. The name is copied into the inner lambda because that lambda outlives this
    // call.
    const auto k7 = [this](const char* kind) {
        const QString name = QString::fromLatin1(kind);
        return [this, name](const Request& request, Response& response, const ServiceStandIn::PathParts& parts) {
            handleK7(request, response, name, idIn(parts));
        };
    };
    standIn.addRoute("GET", "/v2/transfers/kelbox/projects", k7("projects"));
    // The metadata pattern is added ahead of the plain one, which is broad enough to fit the same
    // path. The folders below follow the same order; keep it when adding routes.
    standIn.addRoute("GET", "/v2/transfers/kelbox/projects/**/metadata", k7("project"));
    standIn.addRoute("GET", "/v2/transfers/kelbox/projects/**", k7("projectFolders"));
    standIn.addRoute("GET", "/v2/transfers/kelbox/folders/**/metadata", k7("folder"));
    standIn.addRoute("GET", "/v2/transfers/kelbox/folders/**", k7("folderContent"));
    standIn.addRoute("GET", "/v2/transfers/kelbox/assets/**", k7("asset"));
    // One segment only: deeper file paths belong to the download routes.
    standIn.addRoute("GET", "/v2/transfers/kelbox/files/*", k7("file"));
    standIn.addRoute("POST", "/v2/transfers/kelbox/folders",
                     [this](const Request& request, Response& response) { handleCreateFolder(request, response); });

    // Transfer queries and notices.
    standIn.addRoute("GET", "/transfers/incoming",
                     [this](const Request& request, Response& response) { handleIncoming(request, response); });
    // Added after /transfers/incoming, which this wildcard would fit too, with "incoming" as the
    // id.
    standIn.addRoute("GET", "/transfers/**",
                     [this](const Request& request, Response& response, const ServiceStandIn::PathParts& parts) {
                         handleDetails(request, response, idIn(parts));
                     });
    standIn.addRoute("POST", "/mail/newtransfer", [](const Request& request, Response& response) {
        const QJsonObject body = bodyOf(request);
        // A missing uuid, or one that is not text, reads as empty and is refused. For "to" only
        // the type counts, so an empty array passes.
        if (body.value(QStringLiteral("uuid")).toString().isEmpty() || !body.value(QStringLiteral("to")).isArray()) {
            refuse(response, 400, QStringLiteral("uuid and to are required"));
            return;
        }
        answer(response, 200, QJsonObject());
    });
    standIn.addRoute("POST", "/reservations",
                     [this](const Request& request, Response& response) { handleReservation(request, response); });
    standIn.addRoute("GET", "/associations/instance/getConversionFileData",
                     [this](const Request& request, Response& response) { handleConversionFile(request, response); });
    // Upload and download get the same answer: the signature item does not depend on the
    // direction.
    const auto redirect = [this](const Request& request, Response& response) { handleRedirect(request, response); };
    standIn.addRoute("GET", "/redirectSignedUrl/upload", redirect);
    standIn.addRoute("GET", "/redirectSignedUrl/download", redirect);

    standIn.addRoute("POST", "/stand-in/people/refusals",
                     [this](const Request& request, Response& response) { handlePeopleRefusal(request, response); });
}

void AccountK7TransferRoutes::handleRoster(const httplib::Request& request, httplib::Response& response)
{
    int refusal = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock covers only this read; parsing and answering work on the request and a local
        // copy.
        refusal = request.path == "/invites" ? m_invitesRefusal : m_rosterRefusal;
    }
    // Comes before the body is looked at, so a switched-on refusal also answers a malformed list
    // with its own status and not with 400.
    if (refusal) {
        refuse(response, refusal, QStringLiteral("Refused by the stand-in's switch"));
        return;
    }
    const QJsonValue items = bodyOf(request).value(QStringLiteral("items"));
    if (!items.isArray()) {
        refuse(response, 400, QStringLiteral("items are required"));
        return;
    }
    for (const QJsonValue& item : items.toArray()) {
        // An item that is no object turns into an empty one here, has no email and is refused as
        // well. An empty list has nothing to fail on and is answered with 200.
        if (!item.toObject().value(QStringLiteral("email")).isString()) {
            refuse(response, 400, QStringLiteral("every item needs an email"));
            return;
        }
    }
    answer(response, 200, QJsonObject{{QStringLiteral("items"), items}});
}

void AccountK7TransferRoutes::handlePeopleRefusal(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject body = bodyOf(request);
    const QString route = body.value(QStringLiteral("route")).toString();
    // The default of -1 matters: a missing or non-numeric status would otherwise read as 0, which
    // is valid and would quietly lift the refusal.
    const int status = body.value(QStringLiteral("status")).toInt(-1);
    if ((route != QLatin1String("roster") && route != QLatin1String("invites")) || !isRefusalStatus(status)) {
        refuse(response, 400, QStringLiteral("route is roster or invites; status is 0 or 400 to 599"));
        return;
    }
    refusePeople(route == QLatin1String("roster") ? PeopleRoute::Roster : PeopleRoute::Invites, status);
    response.status = 204;
}

void AccountK7TransferRoutes::handlePasswordChange(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject body = bodyOf(request);
    const QString current = body.value(QStringLiteral("currentPassword")).toString();
    const QString next = body.value(QStringLiteral("newPassword")).toString();
    // Held from the comparison to the assignment, so that two simultaneous changes cannot both
    // succeed with the same old password. It also spans the call into the sign-ins, which
    // therefore must not come back to a locking method of this object.
    std::lock_guard<std::mutex> lock(m_mutex);
    // With sign-ins to follow, the decision is theirs alone and m_password is not compared.
    // Without them, changing "old-secret" to "n1" succeeds once; the same request again gets 400,
    // because the stored password is then "n1". An empty new password is refused there.
    const bool accepted = m_signIns ? m_signIns->changePassword(current, next) : current == m_password && !next.isEmpty();
    if (!accepted) {
        refuse(response, 400, QStringLiteral("The current password is wrong"));
        return;
    }
    m_password = next;
    answer(response, 200, QJsonObject());
}

void AccountK7TransferRoutes::handleK7(const httplib::Request& request, httplib::Response& response,
                                       const QString& kind, const QString& id)
{
    // An empty agency is a header too, which the HTTP library does not keep: not refused here.
    QJsonObject body{{QStringLiteral("kind"), kind},
                     {QStringLiteral("agency"), text(request.get_header_value("x-k7-agency"))}};
    // The list of projects has no wildcard and so no id; the field is left out there, not sent as
    // empty text.
    if (!id.isEmpty())
        body.insert(QStringLiteral("id"), id);
    // The page parameter alone decides whether the answer is a listing. With page=2&size=50&q=ab
    // the body gains page 2, size 50, q "ab" and an empty items array; if size or q is missing, it
    // reads as 0 or as empty text.
    if (request.has_param("page")) {
        body.insert(QStringLiteral("page"), param(request, "page").toInt());
        body.insert(QStringLiteral("size"), param(request, "size").toInt());
        body.insert(QStringLiteral("q"), param(request, "q"));
        body.insert(QStringLiteral("items"), QJsonArray());
    }
    answer(response, 200, body);
}

void AccountK7TransferRoutes::handleCreateFolder(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject body = bodyOf(request);
    const QString name = body.value(QStringLiteral("name")).toString();
    // The name must have text, but parentId need only be a string, so an empty one is accepted and
    // echoed.
    if (name.isEmpty() || !body.value(QStringLiteral("parentId")).isString()) {
        refuse(response, 400, QStringLiteral("name and parentId are required"));
        return;
    }
    int serial = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Incremented under the lock so that parallel requests get different ids, starting with
        // folder-1. The folder itself is not kept, and browsing will not list it.
        serial = ++m_folderSerial;
    }
    answer(response, 201,
           QJsonObject{{QStringLiteral("id"), QStringLiteral("folder-%1").arg(serial)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("parentId"), body.value(QStringLiteral("parentId"))},
                       {QStringLiteral("agency"), text(request.get_header_value("x-k7-agency"))}});
}

void AccountK7TransferRoutes::handleIncoming(const httplib::Request& request, httplib::Response& response)
{
    const int size = param(request, "size").toInt();
    // Only the first page in descending order of start is served. A size that is missing, zero,
    // negative or not a number ends up at 0 or below and is refused.
    if (size <= 0 || param(request, "page") != QLatin1String("1") || param(request, "sort") != QLatin1String("started")
        || param(request, "order") != QLatin1String("desc")) {
        refuse(response, 400, QStringLiteral("size, page, sort and order are required"));
        return;
    }
    QJsonArray transfers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stops at the shorter of the two: with the three default transfers, size 2 gives
        // incoming-1 and incoming-2, and size 10 gives all three.
        for (int i = 0; i < m_incoming.size() && i < size; ++i)
            transfers.append(m_incoming.at(i));
    }
    answer(response, 200, QJsonObject{{QStringLiteral("transfers"), transfers}});
}

void AccountK7TransferRoutes::handleDetails(const httplib::Request& request, httplib::Response& response,
                                            const QString& id)
{
    const int filesNumber = param(request, "filesNumber").toInt();
    // Checked even when a record was set for the id, so a test with its own record still notices a
    // client that leaves the paging out.
    if (filesNumber <= 0 || param(request, "filesPage") != QLatin1String("1")) {
        refuse(response, 400, QStringLiteral("filesNumber and filesPage are required"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto set = m_details.constFind(id);
        if (set != m_details.constEnd()) {
            // Answered while the lock is held, because the iterator points into the map, which a
            // setter could change meanwhile. The record goes out as it was set, whatever
            // filesNumber asks for.
            answer(response, 200, QJsonObject{{QStringLiteral("transfer"), set.value()}});
            return;
        }
    }
    // For an id without a record the files are made up to the number asked: filesNumber=2 gives
    // file-1.bin with 1000 bytes and file-2.bin with 2000.
    QJsonArray files;
    for (int i = 1; i <= filesNumber; ++i)
        files.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("file-%1.bin").arg(i)},
                                 {QStringLiteral("size"), i * 1000}});
    answer(response, 200,
           QJsonObject{{QStringLiteral("transfer"),
                        QJsonObject{{QStringLiteral("id"), id},
                                    {QStringLiteral("filesNumber"), filesNumber},
                                    {QStringLiteral("files"), files}}}});
}

void AccountK7TransferRoutes::handleConversionFile(const httplib::Request& request, httplib::Response& response)
{
    const QString id = param(request, "associationId");
    if (id.isEmpty()) {
        refuse(response, 400, QStringLiteral("associationId is required"));
        return;
    }
    QByteArray stylesheet;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied out under the lock, so that the Base64 encoding of a large stylesheet does not
        // hold up other requests.
        stylesheet = m_conversionFile;
    }
    answer(response, 200,
           QJsonObject{{QStringLiteral("associationId"), id},
                       {QStringLiteral("conversionFile"),
                        QStringLiteral("data:application/xslt+xml;base64,") + QString::fromLatin1(stylesheet.toBase64())}});
}

void AccountK7TransferRoutes::handleReservation(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject reservation = bodyOf(request).value(QStringLiteral("reservation")).toObject();
    const QString transferId = reservation.value(QStringLiteral("transferId")).toString();
    const QJsonValue requested = reservation.value(QStringLiteral("bytesRequested"));
    // The byte count has to be a JSON number; the text "500" is refused.
    if (transferId.isEmpty() || !requested.isDouble()) {
        refuse(response, 400, QStringLiteral("transferId and bytesRequested are required"));
        return;
    }
    int serial = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The credit is a limit for each request and is not used up: with a credit of 1000000, two
        // reservations of 1000000 both succeed. The conversion drops a fraction before the
        // comparison.
        if (qint64(requested.toDouble()) > m_credit) {
            refuse(response, 402, QStringLiteral("Not enough upload credit"));
            return;
        }
        // Reached only by granted reservations, so a refused one leaves no gap in the numbers.
        serial = ++m_reservationSerial;
    }
    answer(response, 201,
           QJsonObject{{QStringLiteral("reservation"),
                        QJsonObject{{QStringLiteral("_id"), QStringLiteral("reservation-%1").arg(serial)},
                                    {QStringLiteral("transferId"), transferId},
                                    {QStringLiteral("bytesRequested"), requested},
                                    {QStringLiteral("expiresAt"), QStringLiteral("2030-01-01T00:00:00.000Z")}}}});
}

QString AccountK7TransferRoutes::decodeRedirectParameter(const QByteArray& parameter)
{
    // Without the abort option the decoder would skip characters outside the alphabet and return
    // bytes for a damaged parameter.
    const QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(parameter, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return QString();
    for (const char byte : decoded.decoded) {
        const auto code = static_cast<unsigned char>(byte);
        // Only 0x21 to 0x7E may appear. A space, a control byte or a byte from 0x7F up means that
        // the client did not percent-encode the address, and the whole parameter counts as
        // undecodable.
        if (code <= 0x20 || code >= 0x7F)
            return QString();
    }
    return QString::fromLatin1(decoded.decoded);
}

void AccountK7TransferRoutes::handleRedirect(const httplib::Request& request, httplib::Response& response)
{
    const QString address = decodeRedirectParameter(request.get_param_value("url").c_str());
    const QUrl url(address, QUrl::TolerantMode);
    // The scheme check catches text that decodes well but is no absolute address: "aHR0cA==" gives
    // "http", which parses as a relative path without a scheme and gets 400.
    if (address.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        refuse(response, 400, QStringLiteral("url must be a Base64 encoded address"));
        return;
    }
    // Built from the decoded text and not from the parsed QUrl, so the client's percent-encoding
    // comes back unchanged. An address ending in /a gains "?" before the signature item, one
    // ending in /a?b=1 gains "&".
    const QString signedAddress = address + (address.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
        + signatureQuery;
    response.status = 302;
    response.set_header("Location", signedAddress.toStdString());
}
