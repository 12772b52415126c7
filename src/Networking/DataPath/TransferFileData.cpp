/*
 * Registers the record's types with Qt during static initialisation, supplies defaults for the
 * optional overrides and keeps running speed figures.
 */
#include "Networking/DataPath/TransferFileData.h"

namespace {
// Queued signal connections need the types registered before the first connection is made.
void registerTransferFileDataTypes()
{
    qRegisterMetaType<TransferFileData::PerformanceData>("TransferFileData::PerformanceData");
    qRegisterMetaType<TransferFileDataPtr>("TransferFileDataPtr");
}
Q_CONSTRUCTOR_FUNCTION(registerTransferFileDataTypes)
}

TransferFileData::~TransferFileData() = default;

QString TransferFileData::writingPath() const
{
    return filePath();
}

void TransferFileData::setStatistics(const QVariantMap& i_statistics)
{
    Q_UNUSED(i_statistics)
}

void TransferFileData::keepResumeState()
{
}

void TransferFileData::updateSpeedStatistics(qint64 bytesPerSecond)
{
    // A repeated value is not counted again; as the last sample starts at 0, a first sample of 0
    // is skipped too.
    if (bytesPerSecond == lastSpeedSample)
        return;
    const double value = static_cast<double>(bytesPerSecond) / 1048576.0;
    const double count = static_cast<double>(speedSampleCount);
    lastSpeedSample = bytesPerSecond;
    // Running mean without a history: one sample with mean 2 and a new value of 4 give (1 * 2 + 4)
    // / 2 = 3.
    speedMean = (count * speedMean + value) / (count + 1);
    ++speedSampleCount;
    if (value > speedPeak)
        speedPeak = value;
}
