/*
 * Gathers log files by log type, sends one compressed body per type and folds the parallel results
 * into one outcome. start prepares the bodies and registers the upload; registerLogFileFinished
 * matches URLs to types and starts the PUTs, and each PUT that succeeds starts its own
 * confirmation. m_replies and m_requests list what is running so that stopRunning can cancel it,
 * while m_remaining counts the types not yet confirmed. Once finish has set m_stopped, results
 * that still arrive are dropped.
 */
#include "Networking/Support/LogFileUploader.h"

#include "Networking/DataPath/TransferAction.h"
#include "Networking/MTServices/MTRequestEncoding.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/Support/SupportUploadPut.h"
#include "utils/CompressUtils.h"
#include "utils/LogRedaction.h"
#include "utils/Logger.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUuid>

#include <algorithm>

namespace {

// These names are the keys of logs and m_bodies and are compared with the type names in the
// service's answer, so they must match what the service uses.
const QString logType = QStringLiteral("log");
const QString performanceType = QStringLiteral("perf");

} // namespace

// Despite its name, the member type holds the upload's trigger. The log types are the keys of
// logs.
LogFileUploader::LogFileInfo::LogFileInfo(const QString& uploadTrigger, const QString& uuid, const Logger& logger)
    : type(uploadTrigger)
    , version(QCoreApplication::applicationVersion())
    , uuid(uuid)
{
    const QString dir = logger.logsLocation() + QLatin1Char('/');
    // Within a type the previous file stands before the current one, and prepareBodies hands the
    // paths on in this order.
    const std::pair<QString, QString> candidates[] = {
        {logType, logger.prevLogName()},
        {logType, logger.currentLogName()},
        {performanceType, logger.prevPerformanceLogName()},
        {performanceType, logger.performanceLogName()},
    };
    for (const auto& candidate : candidates) {
        // While logging is off the names are empty: the folder itself is no log.
        if (candidate.second.isEmpty())
            continue;
        const QFileInfo file(dir + candidate.second);
        // A type gets its key only with its first usable file. An empty map therefore means that
        // there is nothing to send, and no type has an empty list.
        if (file.isFile() && file.size() > 0)
            logs[candidate.first].push_back(file.filePath());
    }
}

LogFileUploader::LogFileUploader(MTServices* services, const LogFileInfo& info)
    : m_services(services)
    , m_info(info)
{
    SupportUploadPut::logSslErrors(m_manager, "LogFileUploader");
}

LogFileUploader::~LogFileUploader()
{
    // Cancels what is running without emitting finished.
    stopRunning();
}

void LogFileUploader::start()
{
    if (m_started)
        return;
    m_started = true;

    if (m_info.logs.empty()) {
        qInfo() << "LogFileUploader::start - No logs to upload";
        // Having no logs counts as success, with code 0.
        finish(0, QString());
        return;
    }
    if (m_info.uuid.isEmpty())
        m_info.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The confirmations could never be sent for an id that is no path segment.
    if (MTRequestEncoding::idSegment(m_info.uuid).isEmpty()) {
        qWarning().noquote() << "LogFileUploader::start refuses the upload id" << m_info.uuid;
        finish(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("Invalid log upload id"));
        return;
    }
    // Everything local is settled before the service hears of the upload.
    if (!prepareBodies())
        return;

    // Counts log types, not files: two "log" files and two "perf" files give 2. It is set before
    // the request starts, because each confirmation counts it down.
    m_remaining = int(m_info.logs.size());
    RegisterLogFile* request = m_services->createRegisterLogFileRequest(m_info.type, m_info.uuid, m_info.version,
                                                                       m_info.userName, m_info.logs);
    track(request);
    connect(request, &RegisterLogFile::finished, this, &LogFileUploader::registerLogFileFinished);
    request->start();
}

bool LogFileUploader::prepareBodies()
{
    for (const auto& entry : m_info.logs) {
        for (const QString& path : entry.second) {
            // Opened only as a check and closed again at the end of the loop body. One unreadable
            // file ends the whole upload instead of being left out of the body.
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                qWarning().noquote() << "LogFileUploader::start could not open log file" << path;
                finish(TransferAction::FileError, QStringLiteral("Could not open file"));
                return false;
            }
        }
        const QByteArray body = CompressUtils::gzCompress(CompressUtils::readDataFromFiles(entry.second));
        if (body.isEmpty()) {
            qWarning() << "LogFileUploader::handleUpload error - No contents to upload";
            finish(TransferAction::FileError, QStringLiteral("No contents to upload"));
            return false;
        }
        m_bodies.insert(entry.first, body);
    }
    return true;
}

void LogFileUploader::registerLogFileFinished(const QVariant& i_result, int i_error, const QString& i_errorString)
{
    // The request is dropped from the list before the m_stopped check, so the list holds only
    // requests still to be cancelled.
    forget(qobject_cast<MTServiceRequestBase*>(sender()));
    // The answer is turned back into JSON only for the log line; the code below works on i_result.
    const QByteArray answer = QJsonDocument(QJsonObject::fromVariantMap(i_result.toMap())).toJson(QJsonDocument::Compact);
    qInfo().noquote() << "LogFileUploader::start registerLogFiles response=" + MTServiceRequestBase::bodyForLog(answer);
    if (m_stopped)
        return;
    if (i_error != 0) {
        finish(i_error, i_errorString);
        return;
    }

    // One URL per registered log type; the first one named counts.
    std::vector<std::pair<QString, QUrl>> targets;
    // Each element is a map from a log type to its URL, of which only the first key is read. If
    // "log" is named twice, the first URL stays and the second is skipped with a warning.
    for (const QVariant& element : i_result.toMap().value(QStringLiteral("urlList")).toList()) {
        const QVariantMap entry = element.toMap();
        if (entry.isEmpty()) {
            qWarning() << "LogFileUploader::start skips an upload URL entry without a log type";
            continue;
        }
        const QString type = entry.firstKey();
        const bool known = m_info.logs.count(type) > 0;
        const bool seen = std::any_of(targets.cbegin(), targets.cend(),
                                      [&type](const std::pair<QString, QUrl>& t) { return t.first == type; });
        if (!known || seen) {
            qWarning().noquote() << "LogFileUploader::start skips the upload URL of log type" << type;
            continue;
        }
        // In strict mode a malformed URL is not repaired but becomes an invalid QUrl.
        targets.emplace_back(type, QUrl(entry.first().toString(), QUrl::StrictMode));
    }
    // Checked for all types before the first PUT, so a missing URL ends the upload while nothing
    // has been sent. After this loop there is exactly one target per type, which is the number
    // m_remaining starts from.
    for (const auto& entry : m_info.logs) {
        const bool named = std::any_of(targets.cbegin(), targets.cend(),
                                       [&entry](const std::pair<QString, QUrl>& t) { return t.first == entry.first; });
        if (!named) {
            // It could never be confirmed: the upload would wait for ever.
            qWarning().noquote() << "LogFileUploader::start has no upload URL for log type" << entry.first;
            finish(QNetworkReply::UnknownContentError, QStringLiteral("No upload URL for log type ") + entry.first);
            return;
        }
    }
    for (const auto& target : targets) {
        // A refused URL makes uploadLog call finish inside this loop, and the remaining types must
        // then not start.
        if (m_stopped)
            return;
        uploadLog(target.first, target.second);
    }
}

// The parameter hides the constant of the same name, so here logType can be "perf" as well.
void LogFileUploader::uploadLog(const QString& logType, const QUrl& url)
{
    qInfo().noquote() << "LogFileUploader::uploadLog " + logType + QLatin1Char(' ') + LogRedaction::url(url);
    // The reply holds its own copy of the body from here on.
    QNetworkReply* reply = SupportUploadPut::start(m_manager, url, m_bodies.take(logType));
    if (!reply) {
        qWarning().noquote() << "LogFileUploader::uploadLog refuses the upload URL" << LogRedaction::url(url);
        finish(SupportUploadPut::refusedUrlError, SupportUploadPut::refusedUrlText(url));
        return;
    }
    // uploadFinished accepts only replies listed here and learns the log type from this entry.
    m_replies.insert(reply, logType);
    connect(reply, &QNetworkReply::finished, this, &LogFileUploader::uploadFinished);
}

void LogFileUploader::uploadFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || !m_replies.contains(reply))
        return;
    // Taking the entry out keeps stopRunning from aborting a reply that has already ended.
    const QString type = m_replies.take(reply);
    reply->deleteLater();
    if (m_stopped)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        const QString text = SupportUploadPut::errorText(*reply);
        qWarning().noquote() << "LogFileUploader::uploadFinished error" << type << reply->error() << text;
        finish(reply->error(), text);
        return;
    }
    CompleteRegisterLogFile* request = m_services->createCompleteRegisterLogFileRequest(m_info.uuid, type);
    track(request);
    // Confirmations of several types can run at once and their signal does not say which one
    // ended, so the lambda carries the request along for forget.
    connect(request, &CompleteRegisterLogFile::finished, this,
            [this, request](int i_error, const QString& i_errorString) {
                completeRegisterLogFile(request, i_error, i_errorString);
            });
    request->start();
}

void LogFileUploader::completeRegisterLogFile(MTServiceRequestBase* request, int error, const QString& errorString)
{
    forget(request);
    if (m_stopped)
        return;
    logUploadFinished(error, errorString);
}

void LogFileUploader::logUploadFinished(int error, const QString& errorString)
{
    // With two types the count goes from 2 to 1 and then 0, and only 0 ends the upload as a
    // success. An error ends it at once, whatever the count.
    --m_remaining;
    qInfo().noquote() << "LogFileUploader::logUploadFinished" << error << errorString << "numOfRequests" << m_remaining;
    if (error != 0)
        finish(error, errorString);
    else if (m_remaining == 0)
        finish(0, errorString);
}

void LogFileUploader::finish(int error, const QString& errorString)
{
    if (m_stopped)
        return;
    // Set before stopRunning, so that anything the aborts trigger finds the upload already
    // stopped.
    m_stopped = true;
    stopRunning();
    // Never from inside start(): a creator that connects after starting still hears the end.
    QMetaObject::invokeMethod(
        this, [this, error, errorString]() { emit finished(error, errorString); }, Qt::QueuedConnection);
}

void LogFileUploader::stopRunning()
{
    // The lists are copied and cleared before the first abort, so code that runs during an abort
    // cannot change the list being walked.
    const QList<QNetworkReply*> replies = m_replies.keys();
    m_replies.clear();
    for (QNetworkReply* reply : replies) {
        // QNetworkReply::abort emits finished at once, so without the disconnect uploadFinished
        // would be called from here.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    const QList<QPointer<MTServiceRequestBase>> requests = m_requests;
    m_requests.clear();
    for (const QPointer<MTServiceRequestBase>& request : requests) {
        // The QPointer is null when the request has already been destroyed.
        if (!request)
            continue;
        disconnect(request, nullptr, this, nullptr);
        request->abort();
    }
}

void LogFileUploader::track(MTServiceRequestBase* request)
{
    m_requests.append(request);
}

void LogFileUploader::forget(MTServiceRequestBase* request)
{
    // A null argument, as from a failed cast of the sender, removes only entries whose request has
    // been destroyed.
    m_requests.removeAll(request);
}
