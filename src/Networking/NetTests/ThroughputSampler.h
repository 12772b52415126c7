#pragma once

#include "utils/shipworks_global.h"

#include <QVariantMap>

#include <deque>

// The throughput arithmetic of a transfer speed test: samples of bytes per second taken between
// points at least half a second apart, their peak, and the progress report built from them.
class SHIPWORKS_AUTOTEST_EXPORT ThroughputSampler {
public:
    static constexpr int ReportedSamples = 21;
    static constexpr qint64 MinimumGapMs = 500;

    // Both points are (0 bytes, startMs); no samples.
    void restart(qint64 startMs);
    // Adds the sample up to (bytes, nowMs) unless the last point is closer than the minimum gap;
    // true when a sample was taken.
    bool take(qint64 bytes, qint64 nowMs);
    // The transfer's end at (bytes, nowMs) is its last point, however close to the previous one:
    // a transfer that ends before its first tick still has its figures. It adds a sample when none
    // was taken yet or the minimum gap has passed; a shorter tail stretches the last sample to the
    // end, so that the samples cover the whole time the average covers.
    void close(qint64 bytes, qint64 nowMs);

    // {"avg", "speeds", "peak", "transferredBytes", "totalBytes"}, speeds in bytes per second.
    QVariantMap report(qint64 transferredBytes, qint64 totalBytes) const;

    qint64 peak() const { return m_peak; }

private:
    // Bytes per second between two points, truncated; 0 when no time lies between them.
    static qint64 rate(qint64 bytes, qint64 ms);
    void addSample(qint64 bytes, qint64 nowMs);

    std::deque<qint64> m_samples; // the newest ReportedSamples, oldest first
    qint64 m_peak = 0;
    qint64 m_firstBytes = 0;
    qint64 m_firstTime = 0;
    // Where the newest sample starts.
    qint64 m_sampleBytes = 0;
    qint64 m_sampleTime = 0;
    qint64 m_lastBytes = 0;
    qint64 m_lastTime = 0;
};
