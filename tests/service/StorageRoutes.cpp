/*
 * Serves the files of one folder over GET, HEAD and PUT, writing answers as raw bytes to the
 * connection of the calling thread, so the httplib response handed to a route stays unused. A
 * handler first trims the request log, then takes at most one armed fault, which may answer in
 * place of the file work. Handlers run on server threads while a test arms faults and reads
 * results, so one mutex guards the faults, served records, offer and release count. A second mutex
 * guards the set of files being uploaded. Waits watch the release count, which only grows.
 */
#include "StorageRoutes.h"

#include "ByteRange.h"
#include "ServiceStandIn.h"
#include "StandInConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtDebug>

#include <chrono>

namespace {
// A download holds at most one such block in memory: a file of 600 KiB goes out as 256, 256 and 88
// KiB.
const int bodyBlockBytes = 256 * 1024;
// The bound for StallBody and HoldAnswer, whose value is not a time; the two delay kinds bring
// their own milliseconds.
const int longestStallMs = 60000;
const char namePattern[] = "/storage/*";

// Ends after the status line, so the caller adds the headers and the blank line. A code without a
// case keeps the general reason: a Status fault of 503 gives "HTTP/1.1 503 Status".
QByteArray statusLine(int status)
{
    QByteArray reason = "Status";
    switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 206: reason = "Partial Content"; break;
    case 305: reason = "Use Proxy"; break;
    case 400: reason = "Bad Request"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 500: reason = "Internal Server Error"; break;
    default: break;
    }
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

// Each line in headers must end in CRLF, because Content-Length is joined on directly. With
// withBody false the length of body is still announced but its bytes stay out, as an answer to
// HEAD requires.
bool answer(int status, const QByteArray& headers = QByteArray(), const QByteArray& body = QByteArray(),
            bool withBody = true)
{
    QByteArray bytes = statusLine(status) + headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    if (withBody)
        bytes += body;
    return StandInConnection::current()->answerRaw(bytes);
}

// The file's name: what the route's wildcard took.
QString nameIn(const ServiceStandIn::PathParts& parts)
{
    return QString::fromStdString(parts.at(0));
}
} // namespace

StorageRoutes::StorageRoutes(const QString& rootFolder)
    : m_root(rootFolder)
{
}

// shutdown() wakes waiting handlers but does not wait for them to return, so the requests must be
// over before the members go.
StorageRoutes::~StorageRoutes()
{
    shutdown();
}

// The routes capture a bare this, so this object must outlive their last call. Until install has
// run there is no request log to clear, and forgetRequests leaves it alone.
void StorageRoutes::install(ServiceStandIn& standIn)
{
    m_standIn = &standIn;
    using Parts = ServiceStandIn::PathParts;
    standIn.addRoute("GET", namePattern,
                     [this](const httplib::Request& q, httplib::Response&, const Parts& p) { handleGet(q, nameIn(p)); });
    standIn.addRoute("HEAD", namePattern,
                     [this](const httplib::Request&, httplib::Response&, const Parts& p) { handleHead(nameIn(p)); });
    standIn.addStreamingPutRoute(namePattern, [this](const httplib::Request& q, httplib::Response&, const Parts& p,
                                                     const ServiceStandIn::BodyReader& readBody) {
        handlePut(q, nameIn(p), readBody);
    });
}

QString StorageRoutes::filePath(const QString& name) const
{
    return QDir(m_root).filePath(name);
}

void StorageRoutes::addFault(const QByteArray& method, FaultKind kind, qint64 value, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.append(Fault{method, kind, value, count, m_releases});
}

void StorageRoutes::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void StorageRoutes::clearServed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_served.clear();
}

void StorageRoutes::releaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted under the lock, so a waiter cannot miss it between testing its condition and
        // going to sleep. A count rather than a flag lets faults added later wait again.
        ++m_releases;
    }
    m_released.notify_all();
}

void StorageRoutes::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stays set, so a wait that begins after shutdown returns at once whatever count its fault
        // carries.
        m_shutdown = true;
        ++m_releases;
    }
    m_released.notify_all();
}

void StorageRoutes::setUpgradeOffer(bool on, const QByteArray& location)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offerUpgrade = on;
    m_location = location;
}

void StorageRoutes::setKeepRequestLog(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepRequestLog = keep;
}

QList<StorageRoutes::Served> StorageRoutes::served() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_served;
}

// Takes the first fault armed for the method and skips those of other methods. With count 2 it
// serves two requests and is removed by the second. A count of -1 is not lowered, so the fault
// stays in front of later ones for that method until clearFaults.
bool StorageRoutes::takeFault(const QByteArray& method, Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_faults.size(); ++i) {
        if (m_faults[i].method != method)
            continue;
        fault = m_faults[i];
        if (m_faults[i].count > 0 && --m_faults[i].count == 0)
            m_faults.removeAt(i);
        return true;
    }
    return false;
}

void StorageRoutes::waitForRelease(int timeoutMs, quint64 since)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A fault added at count 3 waits while the count is still 3. If a release made it 4 before the
    // request came, the condition holds at the start and there is no wait. The caller is not told
    // whether a release or the timeout ended it.
    m_released.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this, since] { return m_shutdown || m_releases != since; });
}

// True ends the request, false lets the handler go on. DelayHeaders therefore waits and then gets
// the ordinary answer, while HoldAnswer closes the connection unanswered even when it is released.
// Kinds that act on the body fall to the default and are applied by the handlers.
bool StorageRoutes::answerFault(const Fault& fault)
{
    switch (fault.kind) {
    case FaultKind::Status:
        answer(static_cast<int>(fault.value), QByteArray(), "fault " + QByteArray::number(fault.value));
        return true;
    case FaultKind::DelayHeaders:
        waitForRelease(static_cast<int>(fault.value), fault.releasesAtAdd);
        return false;
    case FaultKind::HoldAnswer:
        waitForRelease(longestStallMs, fault.releasesAtAdd);
        StandInConnection::current()->abort();
        return true;
    default:
        return false;
    }
}

bool StorageRoutes::forgetRequests()
{
    bool keep;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keep = m_keepRequestLog;
    }
    if (!keep && m_standIn)
        m_standIn->clearRequests();
    return keep;
}

bool StorageRoutes::upgradeAsked(const httplib::Request& request) const
{
    return request.has_param("Upgrade") && request.get_param_value("Upgrade") == "true";
}

bool StorageRoutes::answerOffer(const QString& name)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_offerUpgrade)
        return false;
    QByteArray location = m_location;
    // Unlocked before sending, so a slow client cannot block the other requests or the test on
    // m_mutex.
    lock.unlock();
    location.replace("{name}", name.toUtf8());
    answer(305, location.isEmpty() ? QByteArray() : "Location: " + location + "\r\n", "use the gateway");
    return true;
}

void StorageRoutes::handleGet(const httplib::Request& request, const QString& name)
{
    forgetRequests();
    Fault fault{};
    // The fault is taken before the Upgrade item is looked at, so a request for the offer uses one
    // up too.
    bool faulty = takeFault("GET", fault);
    if (faulty && answerFault(fault))
        return;

    if (upgradeAsked(request) && answerOffer(name))
        return;

    QFile file(filePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        answer(404, QByteArray(), "no such file");
        return;
    }
    const qint64 size = file.size();
    // An empty range is also what a request without the header yields, so the fault reuses the
    // path for a whole file.
    const bool ignoreRange = faulty && fault.kind == FaultKind::IgnoreRange;
    const QByteArray range = QByteArray::fromStdString(request.get_header_value("Range"));

    const ByteRange span = ByteRange::of(ignoreRange ? QByteArray() : range, size);
    if (!span.satisfiable) {
        answer(416, span.contentRangeHeader(size));
        return;
    }
    const qint64 first = span.first;
    QByteArray head = span.asked ? statusLine(206) + span.contentRangeHeader(size) : statusLine(200);
    const qint64 length = span.length();
    head += "Content-Length: " + QByteArray::number(length) + "\r\nContent-Type: application/octet-stream\r\n\r\n";

    // Keeps the range as the client sent it, also when IgnoreRange set it aside.
    Served record{range, length, 0, false};
    StandInConnection* connection = StandInConnection::current();
    bool ok = connection->answerRaw(head);
    file.seek(first);
    while (ok && record.sentBytes < length) {
        // The block is trimmed so that sentBytes lands exactly on the fault's value, which the
        // equality test below needs. With value 300000 the blocks are 262144 and then 37856 bytes.
        // Value 0 strikes before the first body byte; a value at or past the length never strikes,
        // as the loop has ended by then.
        qint64 block = std::min<qint64>(bodyBlockBytes, length - record.sentBytes);
        if (faulty && (fault.kind == FaultKind::StallBody || fault.kind == FaultKind::CutBody)
            && record.sentBytes < fault.value)
            block = std::min(block, fault.value - record.sentBytes);
        if (faulty && record.sentBytes == fault.value) {
            if (fault.kind == FaultKind::CutBody) {
                connection->abort();
                break;
            }
            if (fault.kind == FaultKind::StallBody) {
                waitForRelease(longestStallMs, fault.releasesAtAdd);
                faulty = false;
            }
        }
        // Empty on a read error, or when the file has become shorter than the announced length.
        const QByteArray bytes = file.read(block);
        if (bytes.isEmpty())
            break;
        ok = connection->answerRaw(bytes);
        if (ok)
            record.sentBytes += bytes.size();
    }
    // The head has already promised length bytes, so closing is the only way left to show a
    // shortfall. On an open connection the client would take the next answer for the rest of this
    // body.
    record.complete = record.sentBytes == length;
    if (!record.complete)
        connection->abort();
    // Appended once sending is over, so served() does not show a download still running. Answers
    // of 404, 416 and 305 and those made by a fault leave no record.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_served.append(record);
}

// Status, DelayHeaders and HoldAnswer act here; another kind armed for HEAD is used up without
// effect.
void StorageRoutes::handleHead(const QString& name)
{
    forgetRequests();
    Fault fault{};
    if (takeFault("HEAD", fault) && answerFault(fault))
        return;
    const QFileInfo info(filePath(name));
    if (!info.exists()) {
        answer(404, QByteArray(), QByteArray(), false);
        return;
    }
    StandInConnection::current()->answerRaw(statusLine(200) + "Content-Length: " + QByteArray::number(info.size())
                                            + "\r\n\r\n");
}

// Refusals below take the body to its end before answering, since unread bytes would be parsed as
// the next request on the connection. When readBody returns false, nothing is answered.
void StorageRoutes::handlePut(const httplib::Request& request, const QString& name,
                              const ServiceStandIn::BodyReader& readBody)
{
    const bool keepBody = forgetRequests();
    Fault fault{};
    const bool faulty = takeFault("PUT", fault);
    if (faulty) {
        // Held and refused chunks are taken in full first, as a server that reads before it answers.
        if ((fault.kind == FaultKind::Status || fault.kind == FaultKind::HoldAnswer) && !readBody(nullptr, keepBody))
            return;
        if (answerFault(fault))
            return;
    }
    // With -1 the test in the chunk's sink cannot hold, so nothing stalls. This and the answer
    // delay act only on uploads with a Content-Range.
    const qint64 stallAt = faulty && fault.kind == FaultKind::StallBody ? fault.value : -1;
    const int answerDelayMs = faulty && fault.kind == FaultKind::SlowAnswer ? static_cast<int>(fault.value) : 0;

    if (upgradeAsked(request)) {
        if (!readBody(nullptr, keepBody))
            return;
        if (!answerOffer(name))
            answer(200);
        return;
    }

    const QString path = filePath(name);
    // Held until this method returns, through stalls and delays, so the length check and the
    // append below see no other upload of the same file.
    FileClaim claim(*this, path);
    const QByteArray contentRange = QByteArray::fromStdString(request.get_header_value("Content-Range"));
    if (contentRange.isEmpty()) {
        // Replaced only once the whole body is in.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            if (readBody(nullptr, keepBody))
                answer(500, QByteArray(), "cannot store");
            return;
        }
        bool written = true;
        const bool complete = readBody(
            [&file, &written](const char* data, size_t size) {
                // After one failed write the later blocks are taken but not written.
                written = written && file.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
                return true; // the rest is still taken, so that the answer can follow
            },
            keepBody);
        if (!complete)
            return;
        // Returning without a commit makes QSaveFile drop its temporary file, and the old content
        // stays.
        if (!written || !file.commit()) {
            answer(500, QByteArray(), "cannot store");
            return;
        }
        answer(201);
        return;
    }

    // A streamed body's size is announced; one that came whole is at hand.
    const qint64 bodySize = request.body.empty() ? static_cast<qint64>(request.get_header_value<uint64_t>("Content-Length"))
                                                 : static_cast<qint64>(request.body.size());
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(contentRange));
    if (!match.hasMatch()) {
        if (readBody(nullptr, keepBody))
            answer(400, QByteArray(), "bad Content-Range");
        return;
    }
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    const qint64 total = match.captured(3).toLongLong();
    // Both ends are inclusive: "bytes 200-299/1000" needs a body of 299 - 200 + 1 = 100 bytes.
    if (last < first || last >= total || last - first + 1 != bodySize) {
        if (readBody(nullptr, keepBody))
            answer(400, QByteArray(), "Content-Range does not match the body");
        return;
    }
    QFile file(path);
    // ReadWrite creates a missing file and keeps the content of an existing one, so the first
    // chunk of a new file meets length 0.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        if (readBody(nullptr, keepBody))
            answer(500, QByteArray(), "cannot store");
        return;
    }
    if (first != file.size()) {
        if (readBody(nullptr, keepBody))
            answer(416, "Content-Range: bytes */" + QByteArray::number(file.size()) + "\r\n", "not at the stored length");
        return;
    }
    bool written = file.seek(first);
    qint64 received = 0;
    const bool complete = readBody(
        [this, &file, &written, &received, stallAt, &fault](const char* data, size_t size) {
            written = written && file.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
            // Stops taking the body: the sender's buffers fill up and its bytes stop moving.
            if (received < stallAt && received + static_cast<qint64>(size) >= stallAt)
                waitForRelease(longestStallMs, fault.releasesAtAdd);
            // Added after the test, so only the block that crosses the mark stalls: with stallAt
            // 1000, 900 received and a block of 200, 900 is below and 1100 is not. That block is
            // written before the wait.
            received += static_cast<qint64>(size);
            return true;
        },
        keepBody);
    // If a chunk starting at 500 breaks off after 40 bytes, the file goes back from 540 to 500 and
    // the same chunk can be sent again.
    if (!complete || !written) {
        // A chunk is stored whole or not at all.
        file.resize(first);
        if (complete)
            answer(500, QByteArray(), "cannot store");
        return;
    }
    // The bytes are already in the file, so a HEAD during the delay reports the new length, while
    // another PUT to the file still waits for the claim.
    if (answerDelayMs > 0)
        waitForRelease(answerDelayMs, fault.releasesAtAdd);
    // 201 marks the last chunk: 900-999/1000 gets it, 0-99/1000 gets 200.
    answer(last + 1 == total ? 201 : 200);
}

// Waits without a time limit. The mutex is held only to change the set, not during the upload, so
// uploads to different files run side by side.
StorageRoutes::FileClaim::FileClaim(StorageRoutes& routes, const QString& path)
    : m_routes(routes), m_path(path)
{
    std::unique_lock<std::mutex> lock(m_routes.m_fileMutex);
    m_routes.m_fileFree.wait(lock, [this] { return !m_routes.m_busyFiles.contains(m_path); });
    m_routes.m_busyFiles.insert(m_path);
}

StorageRoutes::FileClaim::~FileClaim()
{
    {
        std::lock_guard<std::mutex> lock(m_routes.m_fileMutex);
        m_routes.m_busyFiles.remove(m_path);
    }
    // Wakes all, because the waiters may want different files: a single wake could reach one whose
    // file is still busy and leave the right one asleep.
    m_routes.m_fileFree.notify_all();
}
