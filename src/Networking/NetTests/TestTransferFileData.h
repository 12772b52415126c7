#pragma once

#include "Networking/DataPath/TransferFileData.h"
#include "utils/shipworks_global.h"

#include <QIODevice>
#include <QMutex>

// The file record of the network speed tests: its bytes are generated when read and dropped when
// written, so that a test measures the network and the data path and touches no disk. It is not a
// TransferFile: the transfer client reports it through its test signals only.
class SHIPWORKS_AUTOTEST_EXPORT TestTransferFileData : public TransferFileData {
public:
    // A random-access device of a given size whose reads repeat a fixed 84-byte pattern and whose
    // writes are counted and dropped.
    class SHIPWORKS_AUTOTEST_EXPORT DevNullFile : public QIODevice {
    public:
        explicit DevNullFile(qint64 size, QObject* parent = nullptr);

        static const QByteArray& fillPattern();

        bool open(OpenMode mode) override;
        bool isSequential() const override { return false; }
        qint64 size() const override;
        // Beyond the size the device grows; a negative position fails.
        bool seek(qint64 pos) override;

    protected:
        qint64 readData(char* data, qint64 maxSize) override;
        qint64 writeData(const char* data, qint64 maxSize) override;

    private:
        qint64 m_size;
    };

    TestTransferFileData(qint64 size, const QString& bucketId);

    QString filePath() const override;
    QIODevice* openForWriting() override;
    QIODevice* openForReading() override;
    void setStatistics(const QVariantMap& i_statistics) override;

    // Takes one progress report of a test action: the parts of a multipart upload report deltas,
    // which add up; every other action reports its total. Safe from the action's thread.
    void takeProgress(qint64 done, qint64 total, const PerformanceData& performance);
    qint64 movedBytes() const;

    // The counters that progress writes, read together.
    struct Counters {
        qint64 transferredBytes = 0;
        qint64 totalBytes = 0;
        PerformanceData performance;
    };
    Counters counters() const;

private:
    mutable QMutex m_lock;
};
