/*
 * Fetches one file over HTTP in several byte ranges at once, writing each at its own place in the
 * target device. start probes for the true size; the probe's answer, failure or timeout leads to
 * startDownloadProcess and, perhaps after an upgrade offer, to download, which plans the segments.
 * A segment has one request at a time, keyed by its reply in _segments, and goes round
 * startDownload, dataArrived and segmentFinished until its bytes are in. The last one calls
 * finishDownload. Progress is kept per segment in _file->segDownloadProgress, from which a later
 * attempt resumes.
 */
#include "Networking/DataPath/HTTPDownload.h"

#include "shipworks_env.h"
#include "utils/ContentRange.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>

namespace {
// A probe that takes longer is given up without an error; the download then relies on the size
// already known.
constexpr int SizeProbeTimeoutMs = 10000;
// Bytes moved from the network to the file per read: large enough to keep system calls few,
// small enough not to matter for memory.
constexpr int ReadBlockBytes = 1024 * 1024;
}

HTTPDownload::HTTPDownload(QNetworkAccessManager* manager, TransferProtocol mode, QObject* parent)
    : HTTPAction(manager, mode, parent)
{
}

HTTPDownload::~HTTPDownload()
{
    if (_sizeReply)
        dropReply(_sizeReply, this);
    const auto replies = _segments.keys();
    // Emptied before the replies are dropped, so that nothing raised while they are aborted can
    // find a segment.
    _segments.clear();
    for (QNetworkReply* reply : replies)
        dropReply(reply, this);
}

int HTTPDownload::maxSegments() const
{
    return shipworks_env::current().maxHTTPSegmentsPerFile();
}

qint64 HTTPDownload::minSegmentBytes() const
{
    return shipworks_env::current().minHTTPSegmentSizeMb() * 1048576;
}

qint64 HTTPDownload::downloadChunkSize() const
{
    return shipworks_env::current().httpDownloadChunkSize();
}

bool HTTPDownload::start(const TransferFileDataPtr& file)
{
    // An object serves one file: _file stays set, so a second start is refused.
    if (!file || _file || _isFinished || _isAborted)
        return false;
    _file = file;

    QNetworkRequest request = createRequest(DownloadRequest);
    // One byte is enough, since the answer's Content-Range names the size of the whole file, as in
    // "bytes 0-0/5000".
    request.setRawHeader("Range", "bytes=0-0");
    sizeReadTimer = std::make_shared<QTimer>();
    sizeReadTimer->setSingleShot(true);
    connect(sizeReadTimer.get(), &QTimer::timeout, this, &HTTPDownload::sizeProbeTimedOut);
    sizeReadTimer->start(SizeProbeTimeoutMs);

    qDebug().noquote() << logPrefix() << "HTTPDownload::start size request to" << LogRedaction::url(request.url());
    _sizeReply = _manager->get(request);
    // Only the headers matter: a small read buffer makes the network layer stop reading the body.
    _sizeReply->setReadBufferSize(HeaderOnlyReadBufferBytes);
    // If the reply finished inside get, the connections made below could miss its signal and the
    // action would hang, so the failure is dealt with here.
    if (_sizeReply->isFinished() && _sizeReply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << logPrefix() << "HTTPDownload::start size request error " << errorName(_sizeReply->error());
        _probeDone = true;
        sizeReadTimer->stop();
        dropReply(_sizeReply, this);
        startDownloadProcess();
        return true;
    }
    // The headers carry all the probe is for; a server that ignores the range must not make us
    // read the whole file.
    connect(_sizeReply, &QNetworkReply::metaDataChanged, this, &HTTPDownload::sizeProbeAnswered);
    // A reply that fails before any headers is only seen here. When both signals come, _probeDone
    // turns the second into a no-op.
    connect(_sizeReply, &QNetworkReply::finished, this, &HTTPDownload::sizeProbeAnswered);
    return true;
}

void HTTPDownload::sizeProbeAnswered()
{
    QNetworkReply* reply = _sizeReply;
    if (!reply || sender() != reply || _probeDone)
        return;
    _probeDone = true;
    sizeReadTimer->stop();
    _requestTimer->stop();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.toInt();
    // Read before dropReply, because aborting a running reply replaces its error with
    // OperationCanceledError.
    const QNetworkReply::NetworkError error = reply->error();
    const bool failed = error != QNetworkReply::NoError || !statusAttribute.isValid() || status >= 400;
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    dropReply(reply, this);
    _sizeReply = nullptr;

    // A failed probe does not fail the download: totalBytes stays as it was, and the segment
    // requests will show whether the file can be had.
    if (failed) {
        qWarning().noquote() << logPrefix() << "HTTPDownload::start size request response error "
                             << (error != QNetworkReply::NoError ? errorName(error) : QString::number(status));
    } else if (!contentRange.isEmpty()) {
        qDebug().noquote() << logPrefix() << "HTTPDownload::start rawHeader(Content-Range) value " << contentRange;
        const int slash = contentRange.lastIndexOf('/');
        bool ok = false;
        qint64 size = contentRange.mid(slash + 1).trimmed().toLongLong(&ok);
        if (!ok || slash < 0)
            size = 0;
        qDebug().noquote() << logPrefix() << "HTTPDownload::start S3 file size:" << size
                           << "metadata file size:" << _file->totalBytes;
        if (size > 0 && size != _file->totalBytes) {
            qWarning().noquote() << logPrefix() << "HTTPDownload::start WARNING: File size mismatch! Updating to S3 size:"
                                 << size;
            // Must happen before the download is planned, as segment bounds and the final size
            // check rest on the total.
            _file->totalBytes = size;
        }
    }
    if (!_isAborted)
        startDownloadProcess();
}

void HTTPDownload::sizeProbeTimedOut()
{
    if (_probeDone)
        return;
    _probeDone = true;
    qWarning().noquote() << logPrefix() << "sizeReadTimer timeout, Didn't get the size from S3";
    // Also cuts the probe's connections, so a late answer cannot start the download a second time.
    dropReply(_sizeReply, this);
    _sizeReply = nullptr;
    if (!_isAborted)
        startDownloadProcess();
}

void HTTPDownload::startDownloadProcess()
{
    // isRunning answers true from here until the action has finished; the size probe does not
    // count as running.
    _isStarted = true;
    if (_mode == TransferProtocolUDT)
        sendUpgradeOffer("GET");
    else
        download();
}

void HTTPDownload::continueOverHttp()
{
    download();
}

// Spreads an unbroken run of resumeOffset bytes over the segments. With 10 bytes in 3 segments of
// length 4 and an offset of 6, the result is 4, 2 and 0: the first is full, the second is half
// done and the third has not begun. The keys are the segment numbers from 1 on, as text.
QVariantMap HTTPDownload::makeSegments(int count, qint64 length, qint64 resumeOffset, qint64 totalBytes)
{
    QVariantMap map;
    for (int i = 1; i <= count; ++i) {
        const qint64 start = length * (i - 1);
        const qint64 realLength = segmentLength(i, length, totalBytes);
        qint64 value;
        if (resumeOffset < std::min(totalBytes, length * i))
            value = std::max<qint64>(0, resumeOffset - start);
        else
            value = realLength; // present as a whole; the last segment may be shorter than the others
        map.insert(QString::number(i), value);
    }
    return map;
}

qint64 HTTPDownload::segmentLength(int number, qint64 length, qint64 totalBytes)
{
    // Lengths are rounded up, so the last segments may be short or even empty: 5 bytes in 4
    // segments have length 2 and are split into 2, 2, 1 and 0.
    return std::max<qint64>(0, std::min(length, totalBytes - (number - 1) * length));
}

qint64 HTTPDownload::savedSegmentBytes(const QVariantMap& saved, int number, qint64 realLength)
{
    const qint64 done = saved.value(QString::number(number)).toLongLong();
    // A value that cannot be true for this segment counts as nothing done, as does a missing key,
    // which reads as 0.
    return (done > realLength || done < 0) ? 0 : done;
}

qint64 HTTPDownload::contiguousBytes(const QVariantMap& saved, qint64 totalBytes)
{
    const int count = saved.size();
    if (count == 0 || totalBytes <= 0)
        return 0;
    // Must round exactly as download does, or the segment bounds would not match those the
    // progress was saved for.
    const qint64 length = (totalBytes + count - 1) / count;
    qint64 bytes = 0;
    for (int g = 1; g <= count; ++g) {
        const qint64 realLength = segmentLength(g, length, totalBytes);
        const qint64 done = savedSegmentBytes(saved, g, realLength);
        bytes += done;
        // Bytes behind a gap do not count. With 10 bytes and saved progress of 4, 1 and 2, the
        // result is 5: the first segment and one byte of the second.
        if (done < realLength)
            break;
    }
    return bytes;
}

void HTTPDownload::download()
{
    if (!prepareFileForStart(_file, true)) {
        qWarning().noquote() << logPrefix() << "HTTPDownload:download prepareFileForStart failed";
        return;
    }

    _chunkSize = downloadChunkSize();
    // Settings of 0 or less would plan no segment at all: one segment of at least one byte.
    const int limit = std::max(1, maxSegments());
    const qint64 minimum = std::max<qint64>(1, minSegmentBytes());

    const bool resume = !_file->segDownloadProgress.isEmpty();
    // A resumed file keeps its saved number of segments whatever the settings say now, because
    // offsets follow from the count and saved bytes would otherwise be credited to the wrong
    // places. A new file of 100 MB with a minimum of 30 MB and a limit of 8 gets 3 segments.
    const int count = resume ? _file->segDownloadProgress.size()
                             : static_cast<int>(std::max<qint64>(1, std::min<qint64>(_totalBytes / minimum, limit)));
    // Rounded up so that the segments together cover the last byte.
    const qint64 length = (_totalBytes + count - 1) / count;
    if (!resume)
        _file->segDownloadProgress = makeSegments(count, length, _bytesDone, _totalBytes);

    // Saved progress is only believed as far as the file on disk reaches.
    qint64 fileSize = -1;
    if (auto* fileDevice = qobject_cast<QFileDevice*>(_device.data()))
        fileSize = fileDevice->size();

    QList<Segment> toStart;
    // Counted afresh from the segments, since the checks below may reduce what was saved.
    _bytesDone = 0;
    for (int g = 1; g <= count; ++g) {
        const QString key = QString::number(g);
        const qint64 start = (g - 1) * length;
        const qint64 realLength = segmentLength(g, length, _totalBytes);
        qint64 done = savedSegmentBytes(_file->segDownloadProgress, g, realLength);
        if (fileSize >= 0)
            done = std::min(done, std::max<qint64>(0, fileSize - start));
        _file->segDownloadProgress.insert(key, done);
        _bytesDone += done;
        // An empty segment is complete from the start and is not requested, so no request has an
        // empty range. An empty file thus goes straight to finishDownload.
        if (done != realLength)
            toStart.append(Segment(g, start, done, realLength));
    }

    if (toStart.isEmpty()) {
        finishDownload();
        return;
    }
    if (!resume)
        _file->keepResumeState();
    for (const Segment& segment : toStart) {
        if (_isAborted || _isFinished)
            break;
        startDownload(segment);
    }
}

// Used for the first request of a segment and for each one that continues it. The segment comes by
// value, because the caller's copy has already left the map and a new entry is made under the new
// reply.
void HTTPDownload::startDownload(Segment segment)
{
    const qint64 first = segment.nextOffset();
    const qint64 rest = segment.length - segment.transferred;
    // A chunk size of 0 or less asks for the whole rest at once.
    const qint64 count = (_chunkSize > 0 && _chunkSize < rest) ? _chunkSize : rest;
    // Both ends of a range are inclusive: from 2250 with a chunk size of 100 the request is for
    // bytes 2250-2349.
    const qint64 last = first + count - 1;

    QNetworkRequest request = createRequest(DownloadRequest);
    request.setRawHeader("Range", QStringLiteral("bytes=%1-%2").arg(first).arg(last).toLatin1());
    QNetworkReply* reply = _manager->get(request);
    // Limits what Qt holds in memory when the network is faster than the disk.
    reply->setReadBufferSize(SegmentReadBufferBytes);
    qDebug().noquote() << logPrefix() << "HTTPDownload started download of segment:" << segment.number
                       << segment.startOffset << segment.transferred << segment.length;

    segment.requestFirst = first;
    segment.requestLast = last;
    // segmentFinished compares against this to see whether the request brought any bytes.
    segment.transferredAtRequest = segment.transferred;
    segment.answerChecked = false;
    segment.readTimer->stop();
    // The old connection still holds the previous reply and would time out the wrong one.
    segment.readTimer->disconnect();
    // Entered before the signals are connected, since the handlers find their segment through this
    // map.
    _segments.insert(reply, segment);

    connectCommonSlots(reply, segment.requestTimer);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply]() {
        auto it = _segments.find(reply);
        if (it != _segments.end() && !it->answerChecked)
            checkSegmentAnswer(reply, *it);
    });
    connect(reply, &QIODevice::readyRead, this, [this, reply]() { dataArrived(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply]() { segmentFinished(reply); });
    connect(segment.readTimer.get(), &QTimer::timeout, this, [this, reply]() { segmentReadTimedOut(reply); });
}

// Decides whether the answer's body may be written to the file. False without an error set means
// only that there is nothing to judge here.
bool HTTPDownload::checkSegmentAnswer(QNetworkReply* reply, Segment& segment)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid() || statusAttribute.toInt() >= 400)
        return false; // no headers yet, or a failure that finished reports
    segment.answerChecked = true;

    const int status = statusAttribute.toInt();
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    const ContentRange range = ContentRange::parse(contentRange);
    // A plain 200 is refused as well: its body is the whole file from byte 0 and not the range
    // that was asked for.
    if (status == 206 && range.valid) {
        const qint64 first = range.first;
        const qint64 last = range.last;
        const qint64 total = range.total;
        // A negative total passes unchecked. Any other must equal the planned size, or the
        // segments would mix bytes of two different files.
        if (total >= 0 && total != _totalBytes) {
            qWarning().noquote() << logPrefix() << "HTTPDownload segment" << segment.number << "answered for a file of"
                                 << total << "bytes, expected" << _totalBytes;
            // failWith aborts the running replies, and segmentFinished then erases their entries,
            // so the segment reference must not be used after this call.
            failWith(SizeMismatch, QStringLiteral("Download size mismatch with expected size"));
            return false;
        }
        // A shorter answer than asked is continued where it ends; anything else is not this range.
        if (first == segment.requestFirst && last >= first && last <= segment.requestLast) {
            // Moves the end to what the server will really send: asked for 0-999 and answered with
            // 0-499, dataArrived accepts 500 bytes and segmentFinished asks for the rest.
            segment.requestLast = last;
            return true;
        }
    }
    qWarning().noquote() << logPrefix() << "HTTPDownload segment" << segment.number << "asked for bytes"
                         << segment.requestFirst << "-" << segment.requestLast << "got status" << status
                         << "Content-Range" << contentRange;
    failWith(RangeNotSatisfiable, QStringLiteral("requested range not satisfiable"));
    return false;
}

void HTTPDownload::dataArrived(QNetworkReply* reply)
{
    auto it = _segments.find(reply);
    if (it == _segments.end() || _isAborted)
        return;
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The body of an error answer is a message from the server and must not get into the file.
    if (statusAttribute.isValid() && statusAttribute.toInt() >= 400)
        return;
    if (!it->answerChecked && !checkSegmentAnswer(reply, *it))
        return;

    Segment& segment = *it;
    // Started anew with each arrival, so it limits the silence between data and not the time of
    // the whole request.
    segment.readTimer->start(SegmentReadTimeoutMs);
    // One buffer serves all segments, as their handlers run one after another.
    if (_readBuffer.isEmpty())
        _readBuffer.resize(ReadBlockBytes);

    bool wrote = false;
    while (reply->bytesAvailable() > 0) {
        // With requestLast 999 and the next byte at 990 there is room for 10.
        const qint64 room = segment.requestLast + 1 - segment.nextOffset();
        if (room <= 0) {
            qWarning().noquote() << logPrefix() << "HTTPDownload segment" << segment.number
                                 << "received more data than its range holds";
            failWith(NetworkFailure, QStringLiteral("more data than requested"));
            return;
        }
        const qint64 wanted = std::min({reply->bytesAvailable(), room, static_cast<qint64>(_readBuffer.size())});
        const qint64 got = reply->read(_readBuffer.data(), wanted);
        if (got <= 0)
            break;
        qint64 written = -1;
        // All segments write to the same device, so the position left by another one has to be
        // corrected before each write.
        if (_device && _device->seek(segment.nextOffset()))
            written = writeThrough(_readBuffer.constData(), got);
        // A partly written block still counts, because those bytes are in the file and need not be
        // fetched again on resume.
        if (written > 0) {
            _bytesDone += written;
            segment.transferred += written;
            _file->segDownloadProgress.insert(QString::number(segment.number), segment.transferred);
            wrote = true;
        }
        if (written != got) {
            qWarning().noquote() << logPrefix() << "HTTPDownload::dataArrived:"
                                 << (_device ? _device->errorString() : QStringLiteral("no device"));
            // Reported before failWith, which may end the action.
            if (wrote)
                emitProgress(_bytesDone, _totalBytes);
            failWith(FileError, QStringLiteral("error while writing downloaded data to a file"));
            return;
        }
    }
    if (wrote)
        emitProgress(_bytesDone, _totalBytes);
}

void HTTPDownload::segmentReadTimedOut(QNetworkReply* reply)
{
    auto it = _segments.find(reply);
    if (it == _segments.end())
        return;
    // Set before abort, whose finished signal leads to segmentFinished; there the mark tells a
    // restart from a real failure.
    it->timedOut = true;
    qWarning().noquote() << logPrefix()
                         << QStringLiteral("Segment read timed out: Segment num=%1 transferred=%2 total=%3")
                                .arg(it->number)
                                .arg(it->transferred)
                                .arg(it->length);
    reply->abort();
}

void HTTPDownload::segmentFinished(QNetworkReply* reply)
{
    // Called first so that every way out below releases the reply; it stays usable until control
    // returns to the event loop.
    reply->deleteLater();
    if (!_segments.contains(reply))
        return;
    // What the reply still holds belongs in the file before the segment is judged.
    if (!_isAborted && reply->bytesAvailable() > 0)
        dataArrived(reply);
    // Looked up only now, because dataArrived may have failed the action and changed the map.
    auto it = _segments.find(reply);
    if (it == _segments.end())
        return;
    Segment segment = it.value();
    // Removed before the outcome is judged, so that an empty map below means no other segment is
    // under way.
    _segments.erase(it);
    segment.requestTimer->stop();
    segment.requestTimer->disconnect(this);
    segment.readTimer->stop();
    segment.readTimer->disconnect();

    const QNetworkReply::NetworkError error = reply->error();
    if (!_isAborted && error != QNetworkReply::NoError) {
        const bool progressed = segment.transferred > segment.transferredAtRequest;
        // A timed-out segment is continued from its last byte. A closed connection is tried again
        // only if it brought data, or a server that closes at once would be asked without end.
        if (segment.timedOut || (progressed && error == QNetworkReply::RemoteHostClosedError)) {
            qWarning().noquote() << logPrefix()
                                 << (segment.timedOut ? "HTTPDownload finished - timed out segment aborted"
                                                      : "HTTPDownload finished - segment closed early")
                                 << segment.number;
            segment.timedOut = false;
            startDownload(segment);
            return;
        }
        const ReplyError mapped = replyError(reply);
        setError(mapped.code, mapped.text);
        // One failed segment ends the file: the requests of the others are aborted too.
        abort();
        return;
    }

    if (!_isAborted) {
        if (!segment.answerChecked) {
            failWith(NetworkFailure, QStringLiteral("answer without headers"));
            return;
        }
        // This is the normal course with a chunk size: at 100 bytes a request, a segment of 1000
        // comes back here nine times before it is complete.
        if (segment.transferred < segment.length) {
            // An answer that brought nothing would be asked for again forever.
            if (segment.transferred == segment.transferredAtRequest) {
                failWith(RangeNotSatisfiable, QStringLiteral("requested range not satisfiable"));
                return;
            }
            startDownload(segment);
            return;
        }
        qDebug().noquote() << logPrefix() << "HTTPDownload finished download of segment:" << segment.number << " "
                           << segment.transferred << " " << segment.length;
        if (_segments.isEmpty())
            finishDownload();
        return;
    }
    // During an abort each aborted reply arrives here, and the last one ends the action.
    if (_segments.isEmpty())
        emitFinished();
}

void HTTPDownload::finishDownload()
{
    qint64 size = -1;
    if (auto* fileDevice = qobject_cast<QFileDevice*>(_device.data())) {
        // Buffered bytes have to be in the file before its size is judged.
        fileDevice->flush();
        // Bytes past the announced end are left over from another file.
        if (fileDevice->size() > _totalBytes)
            fileDevice->resize(_totalBytes);
        size = fileDevice->size();
    }
    // Size stays -1 for a device that is not a file, and the check is passed over.
    if (size >= 0 && size != _totalBytes) {
        qWarning().noquote() << logPrefix() << "HTTPDownload finished with" << size << "bytes, expected" << _totalBytes;
        // The saved progress does not describe this file: a new attempt starts afresh.
        _file->segDownloadProgress.clear();
        setError(SizeMismatch, QStringLiteral("Download size mismatch with expected size"));
    } else {
        qDebug().noquote() << logPrefix() << "HTTPDownload finished download of all segments";
    }
    emitFinished();
}

// Unlike fail of the base class this goes through abort, so that the other segments' requests are
// stopped as well.
void HTTPDownload::failWith(int code, const QString& text)
{
    setError(code, text);
    abort();
}

void HTTPDownload::abort()
{
    if (!beginAbort())
        return;
    _requestTimer->stop();

    // While the probe is open no segment exists yet. Dropping its reply silences the handlers, so
    // the action has to be ended right here. Before start there is neither timer nor reply, and
    // both cases are covered.
    if (!_probeDone) {
        _probeDone = true;
        if (sizeReadTimer)
            sizeReadTimer->stop();
        dropReply(_sizeReply, this);
        _sizeReply = nullptr;
        emitFinished();
        return;
    }
    if (_reply && _reply->isRunning()) {
        // The offer's answer handler ends the action.
        _reply->abort();
        return;
    }
    // A copy of the keys, because abort emits finished at once and segmentFinished takes entries
    // out of the map during the loop.
    const auto replies = _segments.keys();
    for (QNetworkReply* reply : replies) {
        // An earlier abort in this loop may already have removed the entry, so it is looked up
        // before its reply is touched.
        if (_segments.contains(reply) && reply->isRunning())
            reply->abort();
    }
    // Without a segment under way no finished handler would come to end the action.
    if (_segments.isEmpty())
        emitFinished();
}
