#pragma once

#include "utils/shipworks_global.h"

#include <QIODevice>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <set>

// The per-file record that the data-path actions read and update. The transfers layer and the
// network tests implement the file access.
class SHIPWORKS_AUTOTEST_EXPORT TransferFileData {
public:
    // Connection figures of the last sample; HTTP actions leave them all at 0.
    struct PerformanceData {
        double sendLossPercent = 0;
        double receiveLossPercent = 0;
        double sendRateMbps = 0;
        double receiveRateMbps = 0;
        double rttMs = 0;
    };

    TransferFileData() = default;
    virtual ~TransferFileData();

    virtual QString filePath() const = 0;
    // The file a download writes its bytes into until they are whole; the record's own path
    // unless the file keeps them apart from it.
    virtual QString writingPath() const;
    // The returned device belongs to the caller; a device that failed to open is returned closed,
    // never null.
    virtual QIODevice* openForWriting() = 0;
    virtual QIODevice* openForReading() = 0;
    // Transport statistics of a UDT connection when it closes.
    virtual void setStatistics(const QVariantMap& i_statistics);
    // A download is about to write its first bytes by a new resume state: kept where a restart
    // looks for it, so that the bytes at the target are known as the download's own. The base
    // keeps nothing.
    virtual void keepResumeState();

    // Takes one throughput sample (bytes per second) into the last, mean and peak values.
    void updateSpeedStatistics(qint64 bytesPerSecond);

    QUrl url;
    QUrl effectiveUrl;
    qint64 transferredBytes = 0;
    qint64 totalBytes = 0;
    qint64 lastSpeedSample = 0;
    double speedPeak = 0;  // MiB per second
    double speedMean = 0;  // MiB per second
    qint64 speedSampleCount = 0;
    PerformanceData performance;
    QVariantMap segDownloadProgress; // segment number ("1".."n") -> bytes written
    QVariantMap uploadedParts;       // part number -> ETag
    QString fileId;
    QString bucketId;
    qint64 partSize = 0; // 64 bits: six parts of a file over 12.9 GB exceed 2 GiB each
    qint32 partsCount = 1;
    bool isMultiPart = false;
    std::set<int> partsInFlight;
};

using TransferFileDataPtr = std::shared_ptr<TransferFileData>;

Q_DECLARE_METATYPE(TransferFileData::PerformanceData)
Q_DECLARE_METATYPE(TransferFileDataPtr)
