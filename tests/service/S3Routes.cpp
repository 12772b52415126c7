/*
 * Answers a transfer service's upload and download routes and the object storage behind them. A
 * registration creates an upload record and hands out signed URLs; parts PUT there land on disk as
 * separate files, a completion checks their ETags and joins them into one object, and a download
 * redirects to a signed GET of it. m_mutex guards the records, counters and switches; it is not
 * recursive, so methods ending in Locked expect it held, while others such as signedUrl and
 * isCompleted take it themselves. m_assembly serialises the joining and is taken before m_mutex.
 * Queued faults, rates and holds disturb part PUTs and object GETs.
 */
#include "S3Routes.h"

#include "ByteRange.h"
#include "ServiceStandIn.h"
#include "StandInConnection.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
// Upper bound of a wait for a release, so that a test that never releases does not keep a handler
// thread for good. A stalled part or a held object is then aborted, while a held part goes on as
// if released.
const int longestStallMs = 60000;
// Bounds the memory one join or one object GET uses, however large the object is.
const qint64 copyBlockBytes = 1024 * 1024;
// signedUrl and the checks in handlePartPut and handleObjectGet share this key through
// signature(), so a URL stays valid for as long as its upload is known.
const QByteArray signingKey = "stand-in storage key";

// A status fault may carry any number, so codes outside the table still get a phrase: 503 goes out
// as "503 Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Writes the whole response straight to the current connection, past the Response object. Each
// line in headers must end in "\r\n", since Content-Length is appended directly behind it. The
// length is taken from body, so a HEAD answer that states another figure cannot be sent through
// here.
bool answer(int status, const QByteArray& headers = QByteArray(), const QByteArray& body = QByteArray())
{
    return StandInConnection::current()->answerRaw("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status)
                                                   + "\r\n" + headers + "Content-Length: "
                                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

bool answerJson(int status, const QJsonObject& object)
{
    return answer(status, "Content-Type: application/json\r\n", QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool answerMessage(int status, const QString& message)
{
    return answerJson(status, QJsonObject{{QStringLiteral("message"), message}});
}

// The raw path's segments, still encoded.
QList<QByteArray> rawSegments(const httplib::Request& request)
{
    // Splitting comes before decoding, so an encoded slash inside an id does not add a segment:
    // "/s3/k7/a%2Fb/3?x=1" gives "s3", "k7", "a%2Fb" and "3".
    QByteArray path = QByteArray::fromStdString(request.target);
    const int query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    QList<QByteArray> segments = path.split('/');
    // The leading slash yields an empty first segment; without dropping it the indexes used by the
    // callers would be off by one.
    if (!segments.isEmpty() && segments.first().isEmpty())
        segments.removeFirst();
    return segments;
}

// Meant for one segment at a time, after the path has been split; the decoded text may hold
// slashes again.
QString decoded(const QByteArray& segment)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(segment));
}

// A missing parameter gives a null string, which compares equal to an empty one, so callers do not
// tell the two apart.
QString param(const httplib::Request& request, const char* name)
{
    return request.has_param(name) ? QString::fromStdString(request.get_param_value(name)) : QString();
}

// ETags are stored as bare hex but sent to the client in quotes, so a completion may bring them
// back either way and still match.
QByteArray withoutQuotes(QByteArray tag)
{
    return tag.replace('"', QByteArray());
}
} // namespace

S3Routes::S3Routes(const QString& rootFolder)
    : m_root(rootFolder)
{
}

// Wakes handlers that still wait on m_released; it does not wait for them to return.
S3Routes::~S3Routes()
{
    shutdown();
}

void S3Routes::install(ServiceStandIn& standIn)
{
    m_standIn = &standIn;
    using Request = httplib::Request;
    using Response = httplib::Response;
    standIn.addRoute("POST", "/v2/transfers/kelbox/files/upload",
                     [this](const Request& q, Response&) { handleRegister(q, true); });
    standIn.addRoute("POST", "/v2/transfers/s3/files/upload",
                     [this](const Request& q, Response&) { handleRegister(q, false); });
    standIn.addRoute("HEAD", "/v2/transfers/s3/file/**",
                     [this](const Request& q, Response&) { handleUploadedInfo(q); });
    // The first part is the storage the upload was registered with.
    using Parts = ServiceStandIn::PathParts;
    standIn.addRoute("GET", "/v2/transfers/{kelbox|s3}/files/upload/**",
                     [this](const Request& q, Response&, const Parts& p) { handlePartUrls(q, p.at(0) == "kelbox"); });
    standIn.addRoute("PUT", "/v2/transfers/{kelbox|s3}/files/upload/**",
                     [this](const Request& q, Response&, const Parts& p) { handleComplete(q, p.at(0) == "kelbox"); });
    standIn.addRoute("DELETE", "/v2/transfers/{kelbox|s3}/files/upload/**",
                     [this](const Request& q, Response&, const Parts& p) { handleCancel(q, p.at(0) == "kelbox"); });
    standIn.addRoute("GET", "/v2/transfers/kelbox/files/**",
                     [this](const Request& q, Response&) { handleK7Download(q); });
    standIn.addRoute("GET", "/v2/transfers/s3/files/**",
                     [this](const Request& q, Response&) { handleP2PDownload(q); });
    // Parts are streamed to disk: the bench sends gigabytes, six parts at a time.
    standIn.addStreamingPutRoute("/s3/**",
                                 [this](const Request& q, Response&, const Parts&, const ServiceStandIn::BodyReader& read) {
                                     handlePartPut(q, read);
                                 });
    standIn.addRoute("GET", "/s3/**", [this](const Request& q, Response&) { handleObjectGet(q); });
    standIn.addRoute("POST", "/stand-in/s3/part-faults", [this](const Request& q, Response&) { handleFaultSwitch(q); });
    standIn.addRoute("POST", "/stand-in/s3/file-ids", [this](const Request& q, Response&) { handleFileIdSwitch(q); });
    standIn.addRoute("GET", "/stand-in/s3/counts", [this](const Request&, Response&) { handleCounts(); });
    standIn.addRoute("POST", "/stand-in/s3/release", [this](const Request&, Response& a) {
        releaseStalls();
        // This route fills in the Response and leaves the sending to the server, whereas the
        // handlers above write their answer on the connection themselves.
        a.status = 204;
    });
}

// Sets the length to which ids created from now on are padded; existing uploads keep theirs. 0
// turns the padding off.
void S3Routes::handleFileIdSwitch(const httplib::Request& request)
{
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    // A body that is no JSON, or a length that is missing or no integer, reads as -1 and is
    // refused below like any other value out of range.
    const int length = body.value(QStringLiteral("length")).toInt(-1);
    if (length < 0 || length > 7000) {
        answerMessage(400, QStringLiteral("length is 0 to 7000"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileIdLength = length;
    }
    answer(204);
}

// Both figures are raised at the start of their handlers, before any check, so refused requests
// count too. reset() leaves them as they are: a test that wants its own share compares two
// readings.
void S3Routes::handleCounts()
{
    QJsonObject counts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        counts.insert(QStringLiteral("registrations"), double(m_registrations));
        counts.insert(QStringLiteral("parts"), double(m_partPuts));
    }
    answerJson(200, counts);
}

// Applies to uploads created later whose layout brings no part size of its own; zero or less
// returns to the default.
void S3Routes::setPartSize(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partSize = bytes > 0 ? bytes : DefaultPartSize;
}

// Needs m_mutex held by the caller, since it reads m_uploads and advances m_nextId.
QString S3Routes::newIdLocked()
{
    QString id;
    // createUpload accepts ids chosen by its caller, so a generated one may be taken already; the
    // loop then moves on to the next number.
    do {
        id = QStringLiteral("upload-%1").arg(m_nextId++);
        // With number 7 and a length of 12, "upload-7" becomes "upload-7-xxx". The dash ends the
        // number, and an id that is long enough already stays unpadded.
        if (m_fileIdLength > id.size())
            id = (id + QLatin1Char('-')).leftJustified(m_fileIdLength, QLatin1Char('x'));
    } while (m_uploads.count(id) != 0);
    return id;
}

// Needs m_mutex held by the caller. An empty id asks for a generated one; a given id that is known
// already gets a fresh record without stored ETags.
QString S3Routes::createUploadLocked(const Layout& layout, const QString& bucketId, bool k7, const QString& id)
{
    Upload upload;
    upload.id = id.isEmpty() ? newIdLocked() : id;
    upload.bucketId = bucketId;
    upload.k7 = k7;
    upload.size = layout.size;
    upload.partSize = layout.partSize > 0 ? layout.partSize : m_partSize;
    if (layout.parts > 0) {
        upload.parts = layout.parts;
    } else {
        // Rounds up: 25 bytes in parts of 10 give 2 + 1 = 3 parts. An empty file would give 0 and
        // is raised to one part, so that there is something to PUT.
        const qint64 parts = layout.size / upload.partSize + (layout.size % upload.partSize != 0 ? 1 : 0);
        upload.parts = static_cast<int>(std::max<qint64>(parts, 1));
    }
    // A layout that fits in one part is treated as a single upload even if multipart was asked
    // for.
    upload.multipart = layout.multipart && upload.parts > 1;
    if (!upload.multipart) {
        upload.parts = 1;
        // With one part as large as the file, the part size formulas in handlePartPut and
        // handleUploadedInfo hold without a special case.
        upload.partSize = layout.size;
    }
    const QString created = upload.id;
    m_uploads[created] = upload;
    // handlePartPut opens its files in this folder and does not create it.
    QDir().mkpath(folderOf(created));
    return created;
}

// The locking entry for callers outside the handlers. The record gets no registration body, so
// registration() returns an empty object for it and heldRegistrationLocked does not find it.
QString S3Routes::createUpload(const Layout& layout, const QString& bucketId, bool k7, const QString& id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return createUploadLocked(layout, bucketId, k7, id);
}

bool S3Routes::hasUpload(const QString& id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads.count(id) != 0;
}

// Returns a copy of the JSON body the upload was registered with, or an empty object for an
// unknown id.
QJsonObject S3Routes::registration(const QString& id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(id);
    return found == m_uploads.end() ? QJsonObject() : found->second.registration;
}

// Walks all records and compares the transferId of their registration. Uploads made by
// createUpload have none, which reads as an empty string, so they are found under an empty
// transferId.
QStringList S3Routes::uploadsOf(const QString& transferId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList ids;
    for (const auto& entry : m_uploads) {
        if (entry.second.registration.value(QStringLiteral("transferId")).toString() == transferId)
            ids << entry.first;
    }
    return ids;
}

// A snapshot of part number to MD5 in hex. A part appears here once its file is completely
// written, and stays listed after the join has removed that file.
QMap<int, QByteArray> S3Routes::storedParts(const QString& id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QMap<int, QByteArray> parts;
    const auto found = m_uploads.find(id);
    if (found != m_uploads.end()) {
        for (const auto& entry : found->second.etags)
            parts.insert(entry.first, entry.second);
    }
    return parts;
}

QString S3Routes::folderOf(const QString& id) const
{
    // Ids may hold "/" and anything else: the folder is named by their hex form, or by a digest
    // of a long one (a file name holds 255 bytes).
    const QByteArray bytes = id.toUtf8();
    // "a/b" becomes "612f62". 100 bytes give 200 hex digits and the digest form has 71 characters,
    // both within the limit. The two cannot meet, as hex holds no "-". The name depends on the id
    // alone, so the record need not keep it.
    const QByteArray name = bytes.size() <= 100 ? bytes.toHex()
                                                : "sha256-" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    return QDir(m_root).filePath(QString::fromLatin1(name));
}

// The file exists from the start of the join, while it is still growing, so its presence does not
// mean the object is whole; check isCompleted first.
QString S3Routes::objectPath(const QString& id) const
{
    return QDir(folderOf(id)).filePath(QStringLiteral("object"));
}

bool S3Routes::isCompleted(const QString& id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(id);
    return found != m_uploads.end() && found->second.completed;
}

// Makes handlePartUrls answer 404 and lets the same file be registered anew. Part URLs handed out
// before still work, and handleComplete does not look at this flag.
void S3Routes::expire(const QString& id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(id);
    if (found != m_uploads.end())
        found->second.expired = true;
}

// Covers method, id and part number, with part 0 for the whole object. A URL for part 2 therefore
// does not pass for part 3, and a PUT signature does not open a GET. The newlines keep the three
// fields apart.
QByteArray S3Routes::signature(const QString& method, const QString& id, int part) const
{
    const QByteArray text = method.toUtf8() + '\n' + id.toUtf8() + '\n' + QByteArray::number(part);
    return QMessageAuthenticationCode::hash(text, signingKey, QCryptographicHash::Sha256).toHex();
}

// Part 1 and up gives a PUT URL for that part, 0 a GET URL for the object. Takes m_mutex for the
// bucket lookup, so calling it with the mutex held would deadlock.
QString S3Routes::signedUrl(const QString& base, const QString& id, int part) const
{
    QString bucket;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        bucket = found == m_uploads.end() || found->second.bucketId.isEmpty() ? QStringLiteral("k7")
                                                                             : found->second.bucketId;
    }
    const QString method = part > 0 ? QStringLiteral("PUT") : QStringLiteral("GET");
    // Bucket and id are encoded including their slashes, which keeps the path at the four segments
    // the storage handlers require, as in "/s3/k7/upload-7/2". An upload without a bucket goes
    // under "k7".
    return base + QStringLiteral("/s3/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket)) + QLatin1Char('/')
        + QString::fromLatin1(QUrl::toPercentEncoding(id)) + QLatin1Char('/')
        + (part > 0 ? QString::number(part) : QStringLiteral("object"))
        + QStringLiteral("?X-Amz-Expires=3600&X-Amz-Signature=") + QString::fromLatin1(signature(method, id, part));
}

// Queues a fault behind those already waiting; a negative count keeps it at work until reset().
// The current m_releases is stored with it, so a release that comes after this call but before the
// fault meets a part still ends its wait.
void S3Routes::addPartFault(PartFault kind, int value, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.append(Fault{kind, value, count, m_releases});
}

// Goes ahead of the queue and so takes effect on the next part, even if an endless fault is
// already there.
void S3Routes::addPartFaultFirst(PartFault kind, int value, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.prepend(Fault{kind, value, count, m_releases});
}

void S3Routes::handleFaultSwitch(const httplib::Request& request)
{
    static const QMap<QString, PartFault> kinds{{QStringLiteral("pass"), PartFault::Pass},
                                                {QStringLiteral("status"), PartFault::Status},
                                                {QStringLiteral("stall"), PartFault::Stall},
                                                {QStringLiteral("hold"), PartFault::Hold},
                                                {QStringLiteral("slow"), PartFault::Slow},
                                                {QStringLiteral("reset"), PartFault::Reset}};
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    const QString kind = body.value(QStringLiteral("kind")).toString();
    // A missing count means one part. 0 is refused, because takeFault would never use such a fault
    // up.
    const int count = body.value(QStringLiteral("count")).toInt(1);
    if (!kinds.contains(kind) || count == 0) {
        answerMessage(400, QStringLiteral("kind is one of pass, status, stall, hold, slow, reset; count is not 0"));
        return;
    }
    // A missing value becomes 0, which for a hold means that the part is stored after the release
    // instead of being answered with a status.
    addPartFaultFirst(kinds.value(kind), body.value(QStringLiteral("value")).toInt(), count);
    answer(204);
}

// Gives the fault for one part PUT, or false when none is queued. Pass is a fault too: a Pass with
// count 3 ahead of a Status with count 1 lets three parts through and fails the fourth.
bool S3Routes::takeFault(Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.isEmpty())
        return false;
    fault = m_faults.first();
    // A count of 2 serves two parts, and the second removes the entry. Negative counts are not
    // lowered and stay at the front.
    if (m_faults.first().count > 0 && --m_faults.first().count == 0)
        m_faults.removeFirst();
    return true;
}

// Ends the waits of parts and objects alike. A counter is used rather than a flag, so that faults
// queued later, which store the new number, wait again without anything being switched back.
void S3Routes::releaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_releases;
        m_objectHoldAfter = -1;
    }
    m_released.notify_all();
}

void S3Routes::setHttps3Protocol(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_https3 = on;
}

// Bytes per second for each object GET on its own; 0 means no limit. A GET reads the rate once at
// its start, so a running one keeps its speed.
void S3Routes::setObjectRate(qint64 bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objectRate = std::max<qint64>(0, bytesPerSecond);
}

// A separate rate for answers that include the object's last byte. -1 leaves them to the common
// rate, 0 sends them without a limit.
void S3Routes::setObjectEndRate(qint64 bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objectEndRate = std::max<qint64>(-1, bytesPerSecond);
}

// Holds object answers once the total over all GETs has reached this many bytes; -1 turns holding
// off. Bytes sent before the call count too.
void S3Routes::holdObjectsAfter(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objectHoldAfter = std::max<qint64>(-1, bytes);
}

// Tells whether objects are held now, after waiting up to one second for that to end. The short
// wait lets handleObjectGet send a byte between calls, which keeps the answer alive and shows when
// the client has gone.
bool S3Routes::objectHeld()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto holding = [this] { return !m_shutdown && m_objectHoldAfter >= 0 && m_objectBytesSent >= m_objectHoldAfter; };
    if (!holding())
        return false;
    m_released.wait_for(lock, std::chrono::seconds(1), [&holding] { return !holding(); });
    return holding();
}

qint64 S3Routes::objectBytesSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_objectBytesSent;
}

// Zero or more makes downloads of known uploads answer 202 with this figure, completed or not; a
// negative value turns that off.
void S3Routes::setNotReady(int minutes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notReadyMinutes = minutes;
}

void S3Routes::setKeepRequestLog(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepRequestLog = keep;
}

// Final: m_shutdown is not set back, so waits begun after this return at once too.
void S3Routes::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
        ++m_releases;
    }
    m_released.notify_all();
}

void S3Routes::reset()
{
    // Comes before the lock because it takes m_mutex itself. Handlers that wait are let go before
    // their uploads disappear.
    releaseStalls();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The folders are derived from the ids, so they have to go before the map is cleared. m_nextId
    // runs on, and a late request for an old generated id does not hit a new upload.
    for (const auto& entry : m_uploads)
        QDir(folderOf(entry.first)).removeRecursively();
    m_uploads.clear();
    m_faults.clear();
    m_partSize = DefaultPartSize;
    m_https3 = false;
    m_notReadyMinutes = -1;
    m_objectRate = 0;
    m_objectEndRate = -1;
    m_objectBytesSent = 0;
    m_objectHoldAfter = -1;
}

void S3Routes::forgetRequests()
{
    bool keep;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keep = m_keepRequestLog;
    }
    if (!keep && m_standIn)
        m_standIn->clearRequests();
}

// Picks one decoded segment, counted from 0, and demands the exact number of segments.
// "/v2/transfers/s3/files/upload/upload-7" has six, with the id at index 5. Any other shape, or an
// empty segment, gives a null string, which the callers treat as an unknown upload.
QString S3Routes::idFromTarget(const httplib::Request& request, int index, int segmentCount)
{
    const QList<QByteArray> segments = rawSegments(request);
    if (segments.size() != segmentCount || index >= segments.size() || segments.at(index).isEmpty())
        return QString();
    return decoded(segments.at(index));
}

// Signed URLs keep the scheme and port the request came in on: a client that asked over https gets
// https URLs.
QString S3Routes::baseFor(const httplib::Request& request) const
{
    return request.local_port == m_standIn->httpsPort() ? m_standIn->httpsUrl() : m_standIn->httpUrl();
}

// The callback decides whether a transfer id is known; without one, handleRegister accepts any.
void S3Routes::setTransfersHeld(std::function<bool(const QString&)> held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transfersHeld = std::move(held);
}

// Checks the request, finds or creates the upload, then hands out the first part URLs. The same
// file registered again while its upload is open gets a 409 with the existing id and fresh URLs.
void S3Routes::handleRegister(const httplib::Request& request, bool k7)
{
    forgetRequests();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_registrations;
    }
    if (k7 && !request.has_header("x-k7-agency")) {
        answerMessage(400, QStringLiteral("no agency"));
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
    const QJsonObject body = document.object();
    // size has to be a JSON number, not a string. A bucket is required for the s3 route only.
    if (error.error != QJsonParseError::NoError || !body.value(QStringLiteral("size")).isDouble()
        || (!k7 && body.value(QStringLiteral("bucketId")).toString().isEmpty())) {
        answerMessage(400, QStringLiteral("bad registration"));
        return;
    }
    // The callback is copied under the lock but called without it, so it may use methods of this
    // class that take m_mutex.
    std::function<bool(const QString&)> transfersHeld;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        transfersHeld = m_transfersHeld;
    }
    // As the service: the files of a transfer it holds, or a speed test's, which belongs to none.
    if (transfersHeld && !body.value(QStringLiteral("isSpeedTest")).toBool()
        && !transfersHeld(body.value(QStringLiteral("transferId")).toString())) {
        answerJson(404, QJsonObject{{QStringLiteral("error"),
                                     QJsonObject{{QStringLiteral("message"), QStringLiteral("no such transfer")}}}});
        return;
    }
    Layout layout;
    // JSON numbers are doubles, which hold byte counts exactly up to 2^53.
    layout.size = static_cast<qint64>(body.value(QStringLiteral("size")).toDouble());
    // How many URLs the client wants at once: 6 if it does not say, and at least one.
    const int limit = std::max(body.value(QStringLiteral("limit")).toInt(6), 1);

    QJsonObject reply;
    QString id;
    int parts = 1;
    bool repeated = false;
    {
        // Lookup and creation share one lock; otherwise two equal registrations arriving together
        // could both find nothing and create two uploads.
        std::lock_guard<std::mutex> lock(m_mutex);
        id = heldRegistrationLocked(body, k7);
        repeated = !id.isEmpty();
        if (!repeated) {
            id = createUploadLocked(layout, body.value(QStringLiteral("bucketId")).toString(), k7, QString());
            // Kept whole, since later calls read transferId, isSpeedTest and the compared fields
            // from it.
            m_uploads[id].registration = body;
        }
        const Upload& upload = m_uploads[id];
        parts = upload.parts;
        reply.insert(QStringLiteral("fileId"), id);
        reply.insert(QStringLiteral("isMultipart"), upload.multipart);
        reply.insert(QStringLiteral("partSize"), static_cast<double>(upload.partSize));
        reply.insert(QStringLiteral("parts"), upload.parts);
        if (k7)
            reply.insert(QStringLiteral("isS3"), true);
    }
    QJsonArray urls;
    // Built after the lock is released, because signedUrl takes it. With 10 parts and a limit of 6
    // the reply covers parts 1 to 6; the client asks handlePartUrls for the others.
    const QString base = baseFor(request);
    for (int part = 1; part <= std::min(parts, limit); ++part)
        urls.append(QJsonObject{{QStringLiteral("url"), signedUrl(base, id, part)}, {QStringLiteral("part"), part}});
    reply.insert(QStringLiteral("urlList"), urls);
    if (repeated) {
        // A service that keeps its registrations: the refusal carries the one it holds.
        reply.insert(QStringLiteral("message"), QStringLiteral("file registered already"));
        answerJson(409, reply);
        return;
    }
    answerJson(200, reply);
}

// Finds an open upload of the same storage, transfer and file; the caller holds m_mutex. Completed
// and expired ones are passed over, so such a file gets a new upload.
QString S3Routes::heldRegistrationLocked(const QJsonObject& body, bool k7) const
{
    const QString transferId = body.value(QStringLiteral("transferId")).toString();
    // Registrations without a transfer, as a speed test's may be, are not matched with each other
    // and get an upload each.
    if (transferId.isEmpty())
        return QString();
    for (const auto& entry : m_uploads) {
        const Upload& upload = entry.second;
        const QJsonObject& held = upload.registration;
        // The fields are compared as JSON values, so one that is absent on both sides counts as
        // equal.
        if (upload.k7 == k7 && !upload.completed && !upload.expired
            && held.value(QStringLiteral("transferId")).toString() == transferId
            && held.value(QStringLiteral("path")) == body.value(QStringLiteral("path"))
            && held.value(QStringLiteral("name")) == body.value(QStringLiteral("name"))
            && held.value(QStringLiteral("size")) == body.value(QStringLiteral("size"))
            && held.value(QStringLiteral("bucketId")) == body.value(QStringLiteral("bucketId")))
            return upload.id;
    }
    return QString();
}

// Tells how many bytes of an s3 upload have arrived, in the Content-Length of a HEAD answer. An id
// of the other storage or a different bucket is answered as unknown.
void S3Routes::handleUploadedInfo(const httplib::Request& request)
{
    forgetRequests();
    const QString id = idFromTarget(request, 4, 5);
    const QString bucketId = param(request, "bucketId");
    qint64 stored = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (id.isEmpty() || found == m_uploads.end() || found->second.k7 || found->second.bucketId != bucketId) {
            StandInConnection::current()->answerRaw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const Upload& upload = found->second;
        if (upload.completed) {
            stored = upload.size;
        } else {
            // Adds up sizes by layout instead of reading the files. For 25 bytes in parts of 10
            // with parts 1 and 3 stored, that is 10 + 5 = 15. A part sent twice has one entry and
            // counts once.
            for (const auto& entry : upload.etags)
                stored += entry.first == upload.parts ? upload.size - (upload.parts - 1) * upload.partSize
                                                      : upload.partSize;
        }
    }
    // A HEAD answer: the length is the figure itself, no body follows.
    StandInConnection::current()->answerRaw("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(stored)
                                            + "\r\n\r\n");
}

// Signs URLs for the part numbers in a list such as "3,4,7", in the order asked. Empty entries are
// skipped, but one number that is unreadable or out of range refuses the whole request.
void S3Routes::handlePartUrls(const httplib::Request& request, bool k7)
{
    forgetRequests();
    const QString id = idFromTarget(request, 5, 6);
    QList<int> parts;
    for (const QString& text : param(request, "partNumbers").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int part = text.trimmed().toInt(&ok);
        if (!ok) {
            answerMessage(400, QStringLiteral("bad part number"));
            return;
        }
        parts.append(part);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (id.isEmpty() || found == m_uploads.end() || found->second.k7 != k7 || found->second.expired
            || found->second.completed) {
            answerMessage(404, QStringLiteral("no such upload"));
            return;
        }
        for (int part : parts) {
            if (part < 1 || part > found->second.parts) {
                answerMessage(400, QStringLiteral("part number out of range"));
                return;
            }
        }
    }
    // Checked after the upload, so an unknown id is answered 404 even when no numbers were given.
    if (parts.isEmpty()) {
        answerMessage(400, QStringLiteral("no part numbers"));
        return;
    }
    QJsonArray urls;
    const QString base = baseFor(request);
    for (int part : parts)
        urls.append(QJsonObject{{QStringLiteral("url"), signedUrl(base, id, part)}, {QStringLiteral("part"), part}});
    answerJson(200, QJsonObject{{QStringLiteral("urlList"), urls}});
}

// Compares the client's part list with the stored ETags, then joins the parts. A refused list
// leaves the upload as it was, and the client may try again.
void S3Routes::handleComplete(const httplib::Request& request, bool k7)
{
    forgetRequests();
    const QString id = idFromTarget(request, 5, 6);
    // A body that is no JSON gives an empty list, which then fails the count check, as an upload
    // has at least one part.
    const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(request.body))
                                .object()
                                .value(QStringLiteral("partList"))
                                .toArray();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (id.isEmpty() || found == m_uploads.end() || found->second.k7 != k7) {
            answerMessage(404, QStringLiteral("no such upload"));
            return;
        }
        const Upload& upload = found->second;
        // Like S3: a completion asked again once the object is assembled is answered as the first.
        if (upload.completed) {
            answerJson(200, QJsonObject());
            return;
        }
        // Like S3: every part once, in increasing order, with the ETag it was stored under.
        if (list.size() != upload.parts) {
            answerMessage(400, QStringLiteral("part list does not hold every part"));
            return;
        }
        for (int i = 0; i < list.size(); ++i) {
            const QJsonObject entry = list.at(i).toObject();
            const int part = entry.value(QStringLiteral("PartNumber")).toInt();
            const auto stored = upload.etags.find(part);
            // Entry i must carry part i + 1. With the equal count this rules out gaps and
            // duplicates without a separate check; a missing PartNumber reads as 0 and fails here.
            if (part != i + 1 || stored == upload.etags.end()
                || withoutQuotes(entry.value(QStringLiteral("ETag")).toString().toUtf8()) != stored->second) {
                answerMessage(400, QStringLiteral("part %1 is out of order, missing or has another ETag").arg(i + 1));
                return;
            }
        }
    }
    // Called after m_mutex is released: assemble takes m_assembly first and m_mutex after it, so
    // holding m_mutex here would deadlock.
    const QString failure = assemble(id);
    if (!failure.isEmpty()) {
        answerMessage(500, failure);
        return;
    }
    answerJson(200, QJsonObject());
}

// Joins the part files into "object" and marks the upload completed. An empty string means
// success, including when the object was joined before; otherwise it is the failure's message. One
// join runs at a time across all uploads.
QString S3Routes::assemble(const QString& id)
{
    // Like S3: a completion asked again while the first still joins the parts waits for it and is
    // answered as the first, instead of joining parts the first has taken away already.
    std::lock_guard<std::mutex> assembling(m_assembly);
    QString folder;
    int parts = 0;
    {
        // What the copying needs is taken out here, so that gigabytes are joined without m_mutex
        // and other requests go on meanwhile.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (found == m_uploads.end())
            return QStringLiteral("no such upload");
        if (found->second.completed)
            return QString();
        folder = folderOf(id);
        parts = found->second.parts;
    }
    QFile object(QDir(folder).filePath(QStringLiteral("object")));
    if (!object.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot store");
    QByteArray block;
    for (int part = 1; part <= parts; ++part) {
        QFile piece(QDir(folder).filePath(QStringLiteral("part-%1").arg(part)));
        if (!piece.open(QIODevice::ReadOnly))
            return QStringLiteral("part %1 is gone").arg(part);
        while (!(block = piece.read(copyBlockBytes)).isEmpty()) {
            if (object.write(block) != block.size())
                return QStringLiteral("cannot store");
        }
        piece.close();
        // Removed as soon as it is copied, so the join needs extra disk space for about one part
        // rather than for the whole object.
        piece.remove();
    }
    // Flushes the data before completed is set; a GET that sees the flag must find the whole
    // object.
    object.close();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up again because handleCancel may have erased the upload while m_mutex was free.
    const auto found = m_uploads.find(id);
    if (found != m_uploads.end())
        found->second.completed = true;
    return QString();
}

// Works on completed uploads too and then deletes the object. A second cancel finds no record and
// gets 404.
void S3Routes::handleCancel(const httplib::Request& request, bool k7)
{
    forgetRequests();
    const QString id = idFromTarget(request, 5, 6);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (id.isEmpty() || found == m_uploads.end() || found->second.k7 != k7) {
            answerMessage(404, QStringLiteral("no such upload"));
            return;
        }
        // The record goes before the files, so that new requests are refused before the folder is
        // taken away.
        m_uploads.erase(found);
    }
    QDir(folderOf(id)).removeRecursively();
    answerJson(200, QJsonObject());
}

// The common end of both download routes: 404 for an unknown or unfinished upload, 202 while set
// to not ready, otherwise a 302 to the signed object URL.
void S3Routes::answerDownload(const httplib::Request& request, const QString& id)
{
    bool https3 = false;
    int notReady = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (id.isEmpty() || found == m_uploads.end()) {
            answerMessage(404, QStringLiteral("no such file"));
            return;
        }
        https3 = m_https3;
        notReady = m_notReadyMinutes;
        // The not-ready setting outranks completion, so a test can ask for a 202 without uploading
        // all the parts first.
        if (notReady < 0 && !found->second.completed) {
            answerMessage(404, QStringLiteral("not uploaded"));
            return;
        }
    }
    if (notReady >= 0) {
        answer(202, "X-K7-Retry-In: " + QByteArray::number(notReady) + "\r\n", "{\"status\":\"processing\"}");
        return;
    }
    // Part 0 asks for the GET URL of the object. m_mutex has to be free by now, as signedUrl takes
    // it.
    QByteArray headers = "Location: " + signedUrl(baseFor(request), id, 0).toUtf8() + "\r\n";
    if (https3)
        headers += "x-hv-protocol: https3\r\n";
    answer(302, headers);
}

void S3Routes::handleK7Download(const httplib::Request& request)
{
    forgetRequests();
    if (!request.has_header("x-k7-agency") || !request.has_header("transferId")) {
        answerMessage(400, QStringLiteral("no agency or transfer"));
        return;
    }
    // The id is the sixth segment, behind one more segment than on the s3 route; that one is not
    // looked at.
    const QString id = idFromTarget(request, 5, 6);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Here just an upload of the other storage is refused; unknown ids go on to
        // answerDownload, which answers them 404.
        const auto found = m_uploads.find(id);
        if (found != m_uploads.end() && !found->second.k7) {
            answerMessage(404, QStringLiteral("no such file"));
            return;
        }
    }
    answerDownload(request, id);
}

void S3Routes::handleP2PDownload(const httplib::Request& request)
{
    forgetRequests();
    const QString id = idFromTarget(request, 4, 5);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        // An upload is visible only under the bucket it was registered with; a missing bucketId
        // counts as an empty one.
        if (found != m_uploads.end() && (found->second.k7 || found->second.bucketId != param(request, "bucketId"))) {
            answerMessage(404, QStringLiteral("no such file"));
            return;
        }
    }
    answerDownload(request, id);
}

// Receives one part: checks the signature, plays a queued fault if there is one, then streams the
// body to its file while hashing it, and records the MD5 as the part's ETag.
void S3Routes::handlePartPut(const httplib::Request& request, const ServiceStandIn::BodyReader& readBody)
{
    forgetRequests();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_partPuts;
    }
    const QList<QByteArray> segments = rawSegments(request);
    bool numbered = false;
    // The path is s3, bucket, id and part number. "object" in the last place leaves numbered false
    // and is refused below.
    const int part = segments.size() == 4 ? segments.at(3).toInt(&numbered) : 0;
    const QString id = segments.size() == 4 ? decoded(segments.at(2)) : QString();
    // Checked before takeFault, so a request with a bad signature does not use up a fault meant
    // for a real part.
    if (!numbered || part < 1 || param(request, "X-Amz-Signature").toUtf8() != signature(QStringLiteral("PUT"), id, part)) {
        answer(403, "Content-Type: application/xml\r\n", "<Error><Code>SignatureDoesNotMatch</Code></Error>");
        return;
    }

    // Starts as Pass, so that the later tests of fault.kind also hold when no fault was taken.
    Fault fault{PartFault::Pass, 0, 0, 0};
    QByteArray held;
    bool holding = false;
    const bool faulty = takeFault(fault);
    if (faulty && fault.kind == PartFault::Reset) {
        // As a connection torn down under a running part: some of the body arrives, no answer.
        const qint64 length = QByteArray::fromStdString(request.get_header_value("Content-Length")).toLongLong();
        // Without a value half the announced body is read: for a Content-Length of 10000, reading
        // stops once 5000 bytes have come. Blocks are counted whole, so a little more may be
        // taken.
        const qint64 wanted = fault.value > 0 ? fault.value : length / 2;
        qint64 taken = 0;
        readBody(
            [&taken, wanted](const char*, size_t size) {
                taken += static_cast<qint64>(size);
                // Returning false stops the reading.
                return taken < wanted;
            },
            false);
        StandInConnection::current()->reset();
        return;
    }
    if (faulty && fault.kind != PartFault::Pass && fault.kind != PartFault::Slow) {
        // Every fault answers after the whole body arrived, as storage does.
        const bool whole = readBody(
            [&held](const char* data, size_t size) {
                held.append(data, static_cast<int>(size));
                return true;
            },
            false);
        if (!whole)
            return;
        if (fault.kind == PartFault::Stall || fault.kind == PartFault::Hold) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Compared with the number stored when the fault was queued, not the present one. If a
            // release has come since then, the wait ends at once.
            const quint64 releases = fault.releases;
            m_released.wait_for(lock, std::chrono::milliseconds(longestStallMs),
                                [this, releases] { return m_shutdown || m_releases != releases; });
            // A stall ends without an answer, whether released or timed out. A hold goes on from
            // here, unless the routes are shutting down.
            if (fault.kind == PartFault::Stall || m_shutdown) {
                // The connection is not touched while m_mutex is held, so other handlers are not
                // kept waiting.
                lock.unlock();
                StandInConnection::current()->abort();
                return;
            }
        }
        // A hold with value 0 stores the body kept in memory, as if it had just arrived; with
        // another value it answers that status, as a status fault does.
        holding = fault.kind == PartFault::Hold && fault.value == 0;
        if (!holding) {
            answer(fault.value, "Content-Type: application/xml\r\n", "<Error><Code>Fault</Code></Error>");
            return;
        }
    }

    QString folder;
    qint64 expected = 0;
    {
        // Looked up after the fault, so an upload cancelled or completed during a hold is refused
        // with 404.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (found == m_uploads.end() || found->second.completed || part > found->second.parts) {
            answer(404, "Content-Type: application/xml\r\n", "<Error><Code>NoSuchUpload</Code></Error>");
            return;
        }
        const Upload& upload = found->second;
        // The last part takes the remainder: of 25 bytes in parts of 10, part 3 has 25 - 2 * 10 =
        // 5. With a single part this is the whole size.
        expected = part == upload.parts ? upload.size - (upload.parts - 1) * upload.partSize : upload.partSize;
        folder = folderOf(id);
    }
    // Checked before the file is opened, since opening truncates it and would destroy a part
    // stored earlier.
    if (QByteArray::fromStdString(request.get_header_value("Content-Length")).toLongLong() != expected) {
        answer(400, "Content-Type: application/xml\r\n", "<Error><Code>IncompleteBody</Code></Error>");
        return;
    }
    QFile file(QDir(folder).filePath(QStringLiteral("part-%1").arg(part)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        answer(500, "Content-Type: application/xml\r\n", "<Error><Code>InternalError</Code></Error>");
        return;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 received = 0;
    bool written = true;
    QElapsedTimer reading;
    reading.start();
    // 0 stands for no slowing. A slow fault has at least 1, which keeps the division below from
    // dividing by zero.
    const qint64 bytesPerSecond = fault.kind == PartFault::Slow ? std::max(1, fault.value) : 0;
    const auto store = [&](const char* data, size_t size) {
        hash.addData(data, static_cast<int>(size));
        received += static_cast<qint64>(size);
        // A failed write is remembered but reading goes on, so that the client can finish sending
        // and then gets a 500.
        written = written && file.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
        // The client's sending slows down once the socket's buffers are full.
        if (bytesPerSecond > 0) {
            // Sleeps off the lead over the asked rate: 200000 bytes at 100000 a second are due
            // after 2000 ms, so with 500 ms gone it waits 1500.
            const qint64 due = received * 1000 / bytesPerSecond - reading.elapsed();
            if (due > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(due));
        }
        return true;
    };
    // A held body was read already and is replayed through the same function, so both ways hash,
    // count and write alike.
    const bool complete = holding ? store(held.constData(), static_cast<size_t>(held.size())) : readBody(store, false);
    // Closed before the ETag is recorded, because from then on a completion may read the file.
    file.close();
    if (!complete)
        return;
    if (!written || received != expected) {
        answer(500, "Content-Type: application/xml\r\n", "<Error><Code>InternalError</Code></Error>");
        return;
    }
    const QByteArray md5 = hash.result().toHex();
    bool speedTestDone = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_uploads.find(id);
        if (found != m_uploads.end()) {
            // Sending a part again replaces its ETag, and the completion has to name the newer
            // one.
            found->second.etags[part] = md5;
            // True once the number of parts with an ETag equals the number of parts, whatever
            // order they came in.
            speedTestDone = found->second.registration.value(QStringLiteral("isSpeedTest")).toBool()
                            && static_cast<int>(found->second.etags.size()) == found->second.parts;
        }
    }
    // The client never completes a speed test's upload: storage keeps it once every part is in,
    // for the download test that follows.
    if (speedTestDone && !assemble(id).isEmpty()) {
        answer(500, "Content-Type: application/xml\r\n", "<Error><Code>InternalError</Code></Error>");
        return;
    }
    answer(200, "ETag: \"" + md5 + "\"\r\n");
}

// Serves a completed object, whole or one range, at the set rate and with the set hold. Once the
// head is out the length is promised, so a later failure can only be shown by breaking the
// connection.
void S3Routes::handleObjectGet(const httplib::Request& request)
{
    forgetRequests();
    const QList<QByteArray> segments = rawSegments(request);
    const QString id = segments.size() == 4 && segments.at(3) == "object" ? decoded(segments.at(2)) : QString();
    if (id.isEmpty() || param(request, "X-Amz-Signature").toUtf8() != signature(QStringLiteral("GET"), id, 0)) {
        answer(403, "Content-Type: application/xml\r\n", "<Error><Code>SignatureDoesNotMatch</Code></Error>");
        return;
    }
    QFile object(objectPath(id));
    // Completion is checked before opening, since during a join the file is there but not whole.
    if (!isCompleted(id) || !object.open(QIODevice::ReadOnly)) {
        answer(404, "Content-Type: application/xml\r\n", "<Error><Code>NoSuchKey</Code></Error>");
        return;
    }
    // As S3 does: one range is answered 206, one beyond the end 416.
    const qint64 size = object.size();
    const ByteRange span = ByteRange::of(QByteArray::fromStdString(request.get_header_value("Range")), size);
    if (!span.satisfiable) {
        answer(416, span.contentRangeHeader(size));
        return;
    }
    const qint64 first = span.first;
    const qint64 last = span.last;
    const QByteArray head = span.asked ? "HTTP/1.1 206 Partial Content\r\n" + span.contentRangeHeader(size)
                                       : QByteArray("HTTP/1.1 200 OK\r\n");
    StandInConnection* connection = StandInConnection::current();
    // The seek comes first: if it fails, no head is sent and the loop ends at once, leaving the
    // abort at the end.
    bool ok = object.seek(first)
              && connection->answerRaw(head + "Content-Type: application/octet-stream\r\nContent-Length: "
                                       + QByteArray::number(last - first + 1) + "\r\n\r\n");
    // first and last are both included, so bytes 0 to 99 are 100 bytes.
    qint64 left = last - first + 1;
    // An answer that includes the object's last byte may have its own rate and is not held below.
    const bool reachesEnd = last == size - 1;
    qint64 rate = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rate = reachesEnd && m_objectEndRate >= 0 ? m_objectEndRate : m_objectRate;
    }
    // Small blocks when slowed, so that a reader sees the bytes come steadily.
    const qint64 blockBytes = rate > 0 ? std::min<qint64>(copyBlockBytes, std::max<qint64>(1, rate / 20)) : copyBlockBytes;
    QElapsedTimer sending;
    sending.start();
    QElapsedTimer holding;
    qint64 sent = 0;
    QByteArray block;
    for (;;) {
        // objectHeld may block for up to a second, so it is asked last, and only when there is
        // something to hold back.
        const bool held = ok && left > 0 && !reachesEnd && objectHeld();
        if (held && !holding.isValid())
            holding.start();
        // holding runs from the first held turn. After longestStallMs the answer is given up and
        // ends in the abort below.
        if (held && holding.hasExpired(longestStallMs))
            ok = false;
        // While held, one byte goes out per turn, about one a second. An empty block means that
        // the file ended early or could not be read; left then stays above 0.
        if (!ok || left <= 0 || (block = object.read(held ? 1 : std::min<qint64>(blockBytes, left))).isEmpty())
            break;
        left -= block.size();
        ok = connection->answerRaw(block);
        if (ok) {
            sent += block.size();
            // Counted over all object GETs together, which is the total objectHeld compares with
            // the hold; bytes the connection did not accept are left out.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_objectBytesSent += block.size();
        }
        // The wait inside objectHeld has paced this turn already.
        if (held)
            continue;
        if (holding.isValid()) {
            // The rate counts from the release on.
            holding.invalidate();
            // Without this the time spent held would count as unused allowance, and the bytes
            // after the release would go out in a burst.
            sending.restart();
            sent = 0;
        }
        if (rate > 0) {
            // At 100000 bytes a second a block is a twentieth of that, 5000 bytes, due after 50
            // ms; the sleep is what remains of that time after sending.
            const qint64 due = sent * 1000 / rate - sending.elapsed();
            if (due > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(due));
        }
    }
    // Fewer bytes went out than Content-Length announced. Breaking the connection shows the client
    // that the answer is cut short, where a kept-alive one would leave it waiting for the rest.
    if (!ok || left != 0)
        connection->abort();
}
