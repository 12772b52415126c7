/*
 * Drives a resumable upload as a chain of asynchronous requests, with _reply holding the one under
 * way. start(), or continueOverHttp() after an upgrade offer, sends a HEAD whose answer sets the
 * resume offset. upload() then sends one byte range, and chunkAnswered() calls it again with the
 * next offset until _bytesDone reaches _totalBytes. A failure or an abort ends the chain, and
 * _bytesDone then falls back to the start of the unconfirmed chunk.
 */
#include "Networking/DataPath/HTTPUpload.h"

#include "Networking/DataPath/PutStallWatch.h"
#include "Networking/DataPath/StreamingPutReply.h"
#include "shipworks_env.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTimer>

#include <algorithm>
#include <limits>

HTTPUpload::HTTPUpload(QNetworkAccessManager* manager, TransferProtocol mode, QObject* parent)
    : HTTPAction(manager, mode, parent)
{
}

HTTPUpload::~HTTPUpload()
{
    // Dropped while the upload's own slots still exist: aborting the reply can emit.
    dropReply(_reply, this);
    _reply = nullptr;
}

// upload() asks for this before each chunk, so a changed setting applies from the next chunk on.
qint64 HTTPUpload::uploadChunkSize() const
{
    return shipworks_env::current().httpUploadChunkSize();
}

int HTTPUpload::stallTimeoutMs() const
{
    return StallTimeoutMs;
}

// A missing or non-numeric header gives 0, which makes the upload start from the first byte. For
// example, " 1048576" gives 1048576 and "12a4" gives 12.
qint64 HTTPUpload::parseStoredLength(const QByteArray& header)
{
    int i = 0;
    while (i < header.size() && (header.at(i) == ' ' || header.at(i) == '\t'))
        ++i;
    qint64 value = 0;
    for (; i < header.size() && header.at(i) >= '0' && header.at(i) <= '9'; ++i) {
        // Checked before multiplying, so that value * 10 + 9 still fits in a qint64; signed
        // overflow would be undefined behaviour. The capped result makes offsetAnswered() fail the
        // upload as holding too many bytes.
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10)
            return std::numeric_limits<qint64>::max(); // absurd, and larger than any file
        value = value * 10 + (header.at(i) - '0');
    }
    return value;
}

// An instance serves one upload: once started, finished or aborted it refuses another. In UDT mode
// the upgrade offer goes out first, and the HEAD waits for continueOverHttp().
bool HTTPUpload::start(const TransferFileDataPtr& file)
{
    if (!file || _isStarted || _isFinished || _isAborted)
        return false;
    _isStarted = true;
    _file = file;
    if (_mode == TransferProtocolUDT)
        sendUpgradeOffer("PUT");
    else
        queryOffset();
    return true;
}

void HTTPUpload::continueOverHttp()
{
    queryOffset();
}

void HTTPUpload::queryOffset()
{
    QNetworkRequest request = createRequest(PlainRequest);
    qDebug().noquote() << logPrefix() << "HTTPUpload asking the stored length of" << LogRedaction::url(request.url());
    _reply = _manager->head(request);
    connectCommonSlots(_reply, _requestTimer);
    connect(_reply, &QNetworkReply::finished, this, &HTTPUpload::offsetAnswered);
}

void HTTPUpload::offsetAnswered()
{
    // takeReply() may yield nothing, in which case there is no answer to handle.
    QNetworkReply* reply = takeReply();
    if (!reply)
        return;
    _reply = nullptr;

    if (_isAborted) {
        emitFinished();
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    // Not found means that nothing is stored yet, so it has to be tested before the general error
    // branch, which would end the upload.
    if (error == QNetworkReply::ContentNotFoundError) {
        upload(0);
        return;
    }
    if (error != QNetworkReply::NoError) {
        fail(replyError(reply));
        return;
    }
    const qint64 stored = parseStoredLength(reply->rawHeader("Content-Length"));
    if (stored > _file->totalBytes) {
        qWarning().noquote() << logPrefix() << "HTTPUpload server holds" << stored << "bytes of a file of"
                             << _file->totalBytes;
        fail(NetworkFailure, QStringLiteral("server holds more bytes than the file has"));
        return;
    }
    upload(stored);
}

// Sends the chunk that begins at offset, or finishes at once if nothing is left. An empty file
// therefore ends here without a PUT.
void HTTPUpload::upload(qint64 offset)
{
    if (!prepareFileForStart(_file, false))
        return;
    // The body is streamed from the file: one that ends early would send less than announced.
    if (auto* fileDevice = qobject_cast<QFileDevice*>(_device.data())) {
        if (fileDevice->size() < _totalBytes) {
            qWarning().noquote() << logPrefix() << "HTTPUpload file has" << fileDevice->size() << "bytes, expected"
                                 << _totalBytes;
            fail(FileError, QStringLiteral("QIODevice::read() failed"));
            return;
        }
    }

    _bytesDone = offset;
    emitProgress(_bytesDone, _totalBytes);
    if (_bytesDone >= _totalBytes) {
        emitFinished();
        return;
    }

    qint64 count = _totalBytes - _bytesDone;
    // In test mode the whole remainder goes out as one chunk.
    if (!testMode) {
        const qint64 configured = uploadChunkSize();
        count = std::min(count, configured > 0 ? configured : DefaultChunkBytes);
    }
    const qint64 first = _bytesDone;
    // The range end is inclusive, hence the minus one. With 120000000 bytes in all and the default
    // chunk size, the ranges are 0-52428799, 52428800-104857599 and 104857600-119999999.
    const qint64 last = first + count - 1;
    const QString range = QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(_totalBytes);

    QNetworkRequest request = createRequest(UploadRequest);
    request.setHeader(QNetworkRequest::ContentLengthHeader, count);
    request.setRawHeader("Content-Range", range.toLatin1());
    // The PUT bypasses the manager: it carries the manager's cookies as the HEAD before it did.
    if (QNetworkCookieJar* jar = _manager ? _manager->cookieJar() : nullptr) {
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(request.url());
        if (!cookies.isEmpty())
            request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
    }

    // The chunk is read on the reply's own thread, from a device of its own.
    QString openError;
    ChunkedUploadFile* chunk = ChunkedUploadFile::openOwnWindow(*_file, first, last, &openError);
    if (!chunk) {
        fail(FileError, openError);
        return;
    }

    qDebug().noquote() << logPrefix() << "HTTPUpload started upload, with range:" << range;
    QNetworkReply* reply = new StreamingPutReply(request, chunk, _manager, this);
    _reply = reply;
    connectCommonSlots(reply, _requestTimer);
    // The chunk's start is captured by value because _bytesDone moves with the progress and can't
    // serve as the base for sent.
    connect(reply, &QNetworkReply::uploadProgress, this,
            [this, first](qint64 sent, qint64) { chunkProgress(first, sent); });
    connect(reply, &QNetworkReply::finished, this, [this, first, last]() { chunkAnswered(first, last); });
    auto* watch = new PutStallWatch(reply, stallTimeoutMs(), answerTimeoutMs(request));
    // Comparing the replies keeps a late signal from an earlier chunk's watch from aborting the
    // current one.
    connect(watch, &PutStallWatch::stalled, this, [this, reply]() {
        if (_reply == reply)
            stalled();
    });
}

// sent counts from the start of the chunk, so offset is added to get the position in the file.
void HTTPUpload::chunkProgress(qint64 offset, qint64 sent)
{
    if (sent <= 0 || !_reply)
        return;
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Before an answer arrives the status is invalid and progress counts. Once the server has
    // refused the chunk, further bytes must not raise it.
    if (status.isValid() && status.toInt() >= 400)
        return;
    _bytesDone = offset + sent;
    emitProgress(_bytesDone, _totalBytes);
}

// Only a status from 200 to 299 confirms the chunk. The abort check comes before the error check,
// so an aborted upload finishes without a new error being set here.
void HTTPUpload::chunkAnswered(qint64 first, qint64 last)
{
    QNetworkReply* reply = takeReply();
    if (!reply)
        return;
    _reply = nullptr;

    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (_isAborted || error != QNetworkReply::NoError || status < 200 || status > 299) {
        // Bytes sent without a success answer may not be stored: counted as done, a retry
        // would take the file for complete and confirm it without them.
        _bytesDone = first;
        emitProgress(_bytesDone, _totalBytes);
    }
    if (_isAborted) {
        emitFinished();
        return;
    }
    if (error != QNetworkReply::NoError) {
        fail(replyError(reply));
        return;
    }
    if (status < 200 || status > 299) {
        qWarning().noquote() << logPrefix() << "HTTPUpload chunk answered with status" << status;
        fail(NetworkFailure, QStringLiteral("unexpected HTTP status %1").arg(status));
        return;
    }
    // A success answer means the server holds the whole chunk.
    _bytesDone = last + 1;
    if (_bytesDone >= _totalBytes) {
        emitProgress(_bytesDone, _totalBytes);
        emitFinished();
        return;
    }
    // The next chunk follows straight on from the confirmed bytes, without another HEAD.
    upload(_bytesDone);
}

void HTTPUpload::stalled()
{
    if (!_reply || _isFinished)
        return;
    qWarning().noquote() << logPrefix() << "HTTPUpload upload stalled at" << _bytesDone;
    // The error is set before aborting because chunkAnswered() records none for an aborted upload,
    // and the timeout would otherwise go unreported.
    setError(NetworkFailure, QStringLiteral("HTTP request timed out"));
    abort();
}
