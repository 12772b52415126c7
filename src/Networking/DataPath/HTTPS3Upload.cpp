#include "Networking/DataPath/HTTPS3Upload.h"

#include "Networking/DataPath/ChunkedUploadFile.h"
#include "Networking/DataPath/PutStallWatch.h"
#include "Networking/DataPath/StreamingPutReply.h"
#include "Networking/MTServices/GetSignedUploadUrls.h"
#include "Networking/MTServices/MTServiceRequestBase.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/S3PartList.h"
#include "shipworks_env.h"
#include "utils/LogRedaction.h"
#include "utils/FileStepsLog.h"

#include <QDebug>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>

namespace {

using S3Utils::partKey;
using S3Utils::partNumberFromKey;

// The answer as it may be logged: signed URLs carry their signature in the query.
QString answerForLog(const QVariant& data)
{
    if (!data.isValid())
        return QString();
    return MTServiceRequestBase::bodyForLog(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact));
}

} // namespace

HTTPS3Upload::HTTPS3Upload(QNetworkAccessManager* manager, MTServices* services, bool isK7Transfer, QObject* parent)
    : HTTPAction(manager, TransferProtocolHTTPS3, parent)
    , _services(services)
    , _isK7Transfer(isK7Transfer)
{
}

HTTPS3Upload::~HTTPS3Upload()
{
    // Let go of whatever still runs without its answers reaching a half-destroyed action.
    for (QNetworkReply* reply : std::set<QNetworkReply*>(_partReplies))
        dropReply(reply, this);
    _partReplies.clear();
    for (const auto& entry : std::map<GetSignedUploadUrls*, int>(_urlRequests)) {
        entry.first->disconnect(this);
        entry.first->abort();
    }
    _urlRequests.clear();
    for (int part : std::set<int>(_ownParts))
        releasePart(part);
}

int HTTPS3Upload::stallTimeoutMs() const
{
    return StallTimeoutMs;
}

int HTTPS3Upload::concurrentRequests() const
{
    return shipworks_env::current().numOfConcurrentHTTPReqs();
}

void HTTPS3Upload::continueOverHttp()
{
    // Never offered the switch to UDT: nothing to continue.
}

HTTPS3Upload::PartWindow HTTPS3Upload::partWindow(qint64 totalBytes, qint64 partSize, int partsCount,
                                                  bool isMultiPart, int part)
{
    PartWindow window;
    if (!isMultiPart) {
        window.size = totalBytes;
        return window;
    }
    window.begin = partSize * static_cast<qint64>(part - 1);
    window.size = part == partsCount ? totalBytes - window.begin : partSize;
    return window;
}

int HTTPS3Upload::storedPartsCount(const QVariantMap& uploadedParts, int partsCount)
{
    int count = 0;
    for (auto it = uploadedParts.cbegin(); it != uploadedParts.cend(); ++it) {
        int part = 0;
        if (partNumberFromKey(it.key(), part) && part <= partsCount)
            ++count;
    }
    return count;
}

bool HTTPS3Upload::hasPartLeftToSend(const TransferFileData& file)
{
    const int partsCount = file.isMultiPart ? file.partsCount : 1;
    for (int part = 1; part <= partsCount; ++part) {
        if (!file.uploadedParts.contains(partKey(part)) && file.partsInFlight.count(part) == 0)
            return true;
    }
    return false;
}

bool HTTPS3Upload::start(const TransferFileDataPtr& file)
{
    return start(file, 0, QString());
}

bool HTTPS3Upload::start(const TransferFileDataPtr& file, int partNumber, const QString& url)
{
    qCDebug(lcFileSteps).noquote() << logPrefix() << "HTTPS3Upload::start with URL" << LogRedaction::url(url) << " partNumber "
                       << partNumber;
    if (!file || _isStarted || _isFinished)
        return false;
    _isStarted = true;
    if (!initialiseUpload(file))
        return false;

    if (_uploadedCount >= _partsCount) {
        // Counted the owner's way: deltas for a multipart file, totals otherwise.
        emitProgress(_isMultiPart ? 0 : _totalBytes, _totalBytes);
        emitFinished();
        return true;
    }

    const int limit = std::max(1, std::min(_partsCount, concurrentRequests()));
    if (static_cast<int>(_file->partsInFlight.size()) >= limit) {
        setError(S3PartBookkeeping,
                 QStringLiteral("HTTPS3Upload::upload: Cannot process this part due to parallel parts limit reached"));
        emitFinished();
        return false;
    }

    if (partNumber >= 1) {
        uploadPart(partNumber, url);
        return true;
    }
    queueFirstGap();
    upload();
    return true;
}

bool HTTPS3Upload::initialiseUpload(const TransferFileDataPtr& file)
{
    _file = file;
    if (file->totalBytes > MaxFileBytes) {
        qWarning().noquote() << logPrefix() << "HTTPS3Upload::start file too big for Amazon S3";
        setError(FileError, QStringLiteral("File too big"));
        emitFinished();
        return false;
    }
    if (file->fileId.isEmpty()) {
        qWarning().noquote() << logPrefix() << "HTTPS3Upload::start empty fileId";
        setError(FileError, QStringLiteral("Empty fileId"));
        emitFinished();
        return false;
    }
    if (!prepareFileForStart(file, false))
        return false;

    _fileId = file->fileId;
    _bucketId = file->bucketId;
    _isMultiPart = file->isMultiPart;
    // A single-part file is one part whatever its record says (older records hold 0).
    _partsCount = _isMultiPart ? file->partsCount : 1;
    _partSize = file->partSize;
    _uploadedParts = file->uploadedParts;
    _uploadedCount = storedPartsCount(_uploadedParts, _partsCount);
    qCDebug(lcFileSteps).noquote() << logPrefix()
                       << QStringLiteral("HTTPS3Upload::start file=%1 fileId=%2 bucketId=%3 partsCount=%4 partSize=%5 "
                                         "isMultiPart=%6")
                              .arg(file->filePath(), _fileId, _bucketId)
                              .arg(_partsCount)
                              .arg(_partSize)
                              .arg(_isMultiPart ? 1 : 0);

    if (!layoutIsSound()) {
        // Never success with nothing uploaded: the owner retries.
        qWarning().noquote() << logPrefix() << "HTTPS3Upload::start invalid multipart layout";
        setError(NetworkFailure, QStringLiteral("Invalid multipart layout"));
        emitFinished();
        return false;
    }
    // The body is streamed from the file: one that ends early would send less than announced.
    if (auto* fileDevice = qobject_cast<QFileDevice*>(_device.data())) {
        if (fileDevice->size() < _totalBytes) {
            qWarning().noquote() << logPrefix() << "HTTPS3Upload file has" << fileDevice->size() << "bytes, expected"
                                 << _totalBytes;
            setError(FileError, QStringLiteral("QIODevice::read() failed"));
            emitFinished();
            return false;
        }
    }
    return true;
}

bool HTTPS3Upload::layoutIsSound() const
{
    if (!_isMultiPart)
        return true;
    if (_partsCount < 1 || _partSize <= 0)
        return false;
    // Every part holds at least one byte and the parts hold the whole file.
    const qint64 beforeLast = _partSize * static_cast<qint64>(_partsCount - 1);
    return beforeLast < _totalBytes && _totalBytes - beforeLast <= _partSize;
}

void HTTPS3Upload::queueFirstGap()
{
    // Looked for below the highest part stored or in flight: a part that failed under parts
    // still running is sent again before new ones.
    int highest = 1;
    for (auto it = _uploadedParts.cbegin(); it != _uploadedParts.cend(); ++it) {
        int part = 0;
        if (partNumberFromKey(it.key(), part) && part <= _partsCount)
            highest = std::max(highest, part);
    }
    for (int part : _file->partsInFlight) {
        if (part <= _partsCount)
            highest = std::max(highest, part);
    }
    for (int part = 1; part <= highest; ++part) {
        if (!_uploadedParts.contains(partKey(part)) && _file->partsInFlight.count(part) == 0) {
            _redoParts.push_back(part);
            return;
        }
    }
}

void HTTPS3Upload::upload()
{
    qDebug().noquote() << logPrefix() << "HTTPS3Upload::start fileId:" << _fileId << "parts:" << _uploadedCount << "/"
                       << _partsCount << ", bytes:" << _bytesDone << "/" << _totalBytes;
    if (_redoParts.empty()) {
        int base = _uploadedCount;
        if (!_file->partsInFlight.empty())
            base = *_file->partsInFlight.rbegin();
        _nextPart = base + 1;
        while (_uploadedParts.contains(partKey(_nextPart))) {
            qDebug().noquote() << logPrefix() << "Part was already processed " << _nextPart;
            ++_nextPart;
        }
    }
    getNextPartsUrl();
}

void HTTPS3Upload::getNextPartsUrl()
{
    if (_redoParts.empty() && _nextPart > _partsCount) {
        // Every part is stored or on its way with another action: this one is not needed, and
        // nothing failed (an error here would cancel the whole upload).
        qDebug().noquote() << logPrefix() << "HTTPS3Upload::upload: no part left to send";
        emitFinished();
        return;
    }
    int part = _nextPart;
    if (!_redoParts.empty()) {
        part = _redoParts.back();
        _redoParts.pop_back();
    }
    qDebug().noquote() << logPrefix() << "HTTPS3Upload::getNextPartsUrl next part " << part;
    takePart(part);
    if (!_services) {
        releasePart(part);
        fail(NetworkFailure, QStringLiteral("HTTPS3Upload: no middle-tier client"));
        return;
    }

    GetSignedUploadUrls* request =
        _services->createGetSignedUploadUrlsRequest(_isK7Transfer, _fileId, QString::number(part));
    _urlRequests.emplace(request, part);
    connect(request, &GetSignedUploadUrls::finished, this,
            [this, request, part](QVariant data, int error, QString errorText) {
                partsUrlAnswered(request, part, data, error, errorText);
            });
    // A request that goes away without an answer must not leave the action waiting for ever.
    connect(request, &QObject::destroyed, this, [this, request, part]() {
        if (_urlRequests.count(request) != 0)
            partsUrlAnswered(request, part, QVariant(), QNetworkReply::OperationCanceledError,
                             QStringLiteral("signed-URL request ended without an answer"));
    });
    request->start();
}

void HTTPS3Upload::partsUrlAnswered(GetSignedUploadUrls* request, int part, const QVariant& data, int error,
                                    const QString& errorText)
{
    qDebug().noquote() << logPrefix() << "HTTPS3Upload::getNextPartsUrl complete" << answerForLog(data) << errorText;
    if (_urlRequests.erase(request) == 0)
        return;
    request->disconnect(this);

    if (_isAborted || _isFinished) {
        releasePart(part);
        if (nothingUnderWay())
            emitFinished();
        return;
    }
    if (error == QNetworkReply::ContentNotFoundError) {
        // The middle tier no longer knows the file: the next attempt registers it anew.
        releasePart(part);
        _bytesDone = 0;
        if (!registrationChanged()) {
            _file->fileId.clear();
            _file->transferredBytes = 0;
            _file->uploadedParts.clear();
            // Progress of a multipart file comes in deltas, which cannot say "start again".
            emit multipartReset(_file);
        }
        emitProgress(0, _totalBytes);
        fail(NetworkFailure, errorText);
        return;
    }

    const QJsonArray list = QJsonObject::fromVariantMap(data.toMap()).value(QStringLiteral("urlList")).toArray();
    QString url;
    bool sound = !list.isEmpty() && !registrationChanged();
    for (const QJsonValue& value : list) {
        const QJsonObject entry = value.toObject();
        if (!_isMultiPart) {
            url = entry.value(QStringLiteral("url")).toString();
            break;
        }
        // A part number outside the file's layout means the answer is not about this file.
        const QJsonValue number = entry.value(QStringLiteral("part"));
        const double asked = number.toDouble(-1);
        if (!number.isDouble() || asked != static_cast<int>(asked) || asked < 1 || asked > _partsCount) {
            sound = false;
            break;
        }
        if (static_cast<int>(asked) == part && url.isEmpty())
            url = entry.value(QStringLiteral("url")).toString();
    }
    if (!sound || url.isEmpty()) {
        releasePart(part);
        qWarning().noquote() << logPrefix() << "HTTPS3Upload::getNextPartsUrl no usable URL for part" << part;
        fail(NetworkFailure, errorText.isEmpty() ? QStringLiteral("HTTPS3Upload: no URL for part %1").arg(part)
                                                 : errorText);
        return;
    }
    uploadPart(part, url);
}

void HTTPS3Upload::uploadPart(int part, const QString& url)
{
    qCDebug(lcFileSteps).noquote() << logPrefix()
                       << QStringLiteral("HTTPS3Upload::uploadPart part=%1 url=%2").arg(part).arg(LogRedaction::url(url))
                       << this << _bytesDone;
    if (part < 1 || part > _partsCount || url.isEmpty()) {
        // Part numbers come from the middle tier: a retry asks it again.
        fail(NetworkFailure, QStringLiteral("HTTPS3Upload: part %1 is not a part of the file").arg(part));
        return;
    }
    takePart(part);

    const PartWindow window = partWindow(_totalBytes, _partSize, _partsCount, _isMultiPart, part);
    QNetworkRequest request = createRequest(UploadRequest, QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentLengthHeader, window.size);

    // The part is read on the reply's own thread, from a device of its own: parts run side by
    // side and each streams from its own place in the file. Signed part URLs need nothing of the
    // session's manager (no cookies).
    QString openError;
    ChunkedUploadFile* reader =
        ChunkedUploadFile::openOwnWindow(*_file, window.begin, window.begin + window.size - 1, &openError);
    if (!reader) {
        releasePart(part);
        fail(FileError, openError);
        return;
    }
    _bytesDone = 0;
    QNetworkReply* reply = new StreamingPutReply(request, reader, _manager, this);
    _partReplies.insert(reply);

    connectCommonSlots(reply, nullptr);
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) { partProgress(sent); });
    connect(
        reply, &QNetworkReply::finished, this, [this, reply, part]() { partAnswered(reply, part); },
        Qt::QueuedConnection);
    auto* watch = new PutStallWatch(reply, stallTimeoutMs(), answerTimeoutMs(request));
    connect(watch, &PutStallWatch::stalled, this, [this, reply]() {
        if (_partReplies.count(reply) != 0)
            partStalled();
    });
}

void HTTPS3Upload::partProgress(qint64 sent)
{
    if (sent <= 0 || _isFinished)
        return;
    if (!_isMultiPart) {
        _bytesDone = sent;
        emitProgress(sent, _totalBytes);
        return;
    }
    // After a reset of the file its count starts again from nothing: bytes of the gone upload
    // are no longer counted.
    if (registrationChanged())
        return;
    emitProgress(sent - _bytesDone, _totalBytes);
    _bytesDone = sent;
}

void HTTPS3Upload::partAnswered(QNetworkReply* reply, int part)
{
    if (_partReplies.erase(reply) == 0)
        return;
    reply->disconnect(this);
    reply->deleteLater();
    partUploaded(part, reply, _bytesDone);
}

void HTTPS3Upload::partUploaded(const int part, const QNetworkReply* reply, const qint64 sent)
{
    qCDebug(lcFileSteps).noquote() << logPrefix() << "HTTPS3Upload::partUploaded " << part << " " << _bytesDone;
    releasePart(part);

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray etag = reply->rawHeader("ETag").replace('"', QByteArray());
    const bool failed = reply->error() != QNetworkReply::NoError || status < 200 || status > 299 || etag.isEmpty();
    if (failed) {
        // The owner takes back the bytes of a part that failed, to count them again as it goes
        // again; after a reset they were never counted. A part stopped by its owner (a pause)
        // leaves them: the stopped file shows what went, and its next run counts from the
        // stored parts.
        const bool stopped = _isAborted && _errorCode == CancelledByUser;
        if (_isMultiPart && sent != 0 && !registrationChanged() && !stopped)
            emitProgress(-sent, _totalBytes);
        _bytesDone = 0;
        if (_isAborted || _isFinished) {
            if (nothingUnderWay())
                emitFinished();
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            fail(replyError(reply));
        } else if (etag.isEmpty() && status >= 200 && status <= 299) {
            fail(NetworkFailure, QStringLiteral("HTTPS3Upload: part %1 stored without ETag").arg(part));
        } else {
            fail(NetworkFailure, QStringLiteral("unexpected HTTP status %1").arg(status));
        }
        return;
    }
    if (_isAborted || _isFinished) {
        if (nothingUnderWay())
            emitFinished();
        return;
    }
    if (registrationChanged()) {
        // Its ETag belongs to an upload that is gone and must not join the new one's parts.
        qWarning().noquote() << logPrefix() << "HTTPS3Upload::partUploaded the file was registered anew, part"
                             << part << "dropped";
        fail(NetworkFailure, QStringLiteral("HTTPS3Upload: the file was registered anew"));
        return;
    }

    _uploadedParts = _file->uploadedParts;
    _uploadedParts.insert(partKey(part), QString::fromLatin1(etag));
    _file->uploadedParts = _uploadedParts;
    _uploadedCount = storedPartsCount(_uploadedParts, _partsCount);
    _redoParts.erase(std::remove(_redoParts.begin(), _redoParts.end(), part), _redoParts.end());
    qCDebug(lcFileSteps).noquote() << logPrefix()
                       << QStringLiteral("HTTPS3Upload::partUploaded %1/%2 fileId=%3 part=%4 ETag=%5")
                              .arg(_uploadedCount)
                              .arg(_partsCount)
                              .arg(_fileId)
                              .arg(part)
                              .arg(QString::fromLatin1(etag));
    emitFinished();
}

void HTTPS3Upload::partStalled()
{
    if (_partReplies.empty() || _isFinished)
        return;
    qWarning().noquote() << logPrefix() << "HTTPS3Upload part upload stalled at" << _bytesDone;
    setError(NetworkFailure, QStringLiteral("HTTP request timed out"));
    abort();
}

void HTTPS3Upload::abort()
{
    if (!beginAbort())
        return;
    if (nothingUnderWay()) {
        emitFinished();
        return;
    }
    // Their answers end the action; the last one to arrive does.
    for (QNetworkReply* reply : std::set<QNetworkReply*>(_partReplies)) {
        if (reply->isRunning())
            reply->abort();
    }
    for (const auto& entry : std::map<GetSignedUploadUrls*, int>(_urlRequests))
        entry.first->abort();
    // A request that has not reached the network yet (waiting for a sign-in) cannot answer
    // its abort: it is let go here.
    for (const auto& entry : std::map<GetSignedUploadUrls*, int>(_urlRequests)) {
        entry.first->disconnect(this);
        _urlRequests.erase(entry.first);
        releasePart(entry.second);
    }
    if (nothingUnderWay())
        emitFinished();
}

void HTTPS3Upload::takePart(int part)
{
    _file->partsInFlight.insert(part);
    _ownParts.insert(part);
}

void HTTPS3Upload::releasePart(int part)
{
    if (_ownParts.erase(part) != 0 && _file)
        _file->partsInFlight.erase(part);
}

bool HTTPS3Upload::nothingUnderWay() const
{
    return _partReplies.empty() && _urlRequests.empty();
}

bool HTTPS3Upload::registrationChanged() const
{
    return _file && _file->fileId != _fileId;
}
