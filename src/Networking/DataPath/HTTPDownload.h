#pragma once

#include "Networking/DataPath/HTTPAction.h"
#include "Networking/DataPath/HTTPDownloadSegment.h"
#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>

#include <memory>

// Segmented ranged download of one file: a one-byte probe learns the true size, then up to a few
// segments are fetched in parallel, each written straight into its place in the file. Progress is
// kept per segment in the file record, so a later download resumes every segment where it stopped.
class SHIPWORKS_AUTOTEST_EXPORT HTTPDownload : public HTTPAction {
    Q_OBJECT
public:
    using Segment = HTTPDownloadSegment;

    // Data of one segment that the network may hold before it is written; with every segment
    // at this limit the download still stays well below its memory budget.
    static constexpr qint64 SegmentReadBufferBytes = 2 * 1024 * 1024;
    // Silence after data had begun to flow restarts the segment where it stopped.
    static constexpr int SegmentReadTimeoutMs = 10000;

    HTTPDownload(QNetworkAccessManager* manager, TransferProtocol mode, QObject* parent = nullptr);
    ~HTTPDownload() override;

    using TransferAction::start;
    bool start(const TransferFileDataPtr& file) override;
    void abort() override;

    // The saved progress of a download that resumes from a contiguous offset without segments.
    static QVariantMap makeSegments(int count, qint64 length, qint64 resumeOffset, qint64 totalBytes);
    // The bytes from the file's start that saved segments hold without a gap: all that a path
    // resuming from one offset may keep of them.
    static qint64 contiguousBytes(const QVariantMap& saved, qint64 totalBytes);

protected:
    // Configuration read when the download begins.
    virtual int maxSegments() const;
    virtual qint64 minSegmentBytes() const;
    virtual qint64 downloadChunkSize() const;

    void continueOverHttp() override;

private:
    // Of segment number (1 to n) with the common length: its real length and its saved bytes,
    // 0 when the record is inconsistent.
    static qint64 segmentLength(int number, qint64 length, qint64 totalBytes);
    static qint64 savedSegmentBytes(const QVariantMap& saved, int number, qint64 realLength);

    void sizeProbeAnswered();
    void sizeProbeTimedOut();
    void startDownloadProcess();
    void download();
    void startDownload(Segment segment);
    bool checkSegmentAnswer(QNetworkReply* reply, Segment& segment);
    void dataArrived(QNetworkReply* reply);
    void segmentFinished(QNetworkReply* reply);
    void segmentReadTimedOut(QNetworkReply* reply);
    void finishDownload();
    void failWith(int code, const QString& text);

    QHash<QNetworkReply*, Segment> _segments;
    std::shared_ptr<QTimer> sizeReadTimer;
    QPointer<QNetworkReply> _sizeReply;
    qint64 _chunkSize = -1;
    bool _probeDone = false;
    QByteArray _readBuffer;
};
