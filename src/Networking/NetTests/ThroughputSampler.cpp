#include "Networking/NetTests/ThroughputSampler.h"

#include <QVariantList>

#include <algorithm>

void ThroughputSampler::restart(qint64 startMs)
{
    m_samples.clear();
    m_peak = 0;
    m_firstBytes = m_sampleBytes = m_lastBytes = 0;
    m_firstTime = m_sampleTime = m_lastTime = startMs;
}

qint64 ThroughputSampler::rate(qint64 bytes, qint64 ms)
{
    return ms > 0 ? bytes * 1000 / ms : 0;
}

bool ThroughputSampler::take(qint64 bytes, qint64 nowMs)
{
    if (nowMs - m_lastTime < MinimumGapMs)
        return false;
    addSample(bytes, nowMs);
    return true;
}

void ThroughputSampler::close(qint64 bytes, qint64 nowMs)
{
    if (bytes == m_lastBytes)
        return;
    // Bytes that moved within the same millisecond still took time.
    nowMs = std::max(nowMs, m_lastTime + 1);
    if (m_samples.empty() || nowMs - m_lastTime >= MinimumGapMs) {
        addSample(bytes, nowMs);
        return;
    }
    // A short tail on its own would make a peak of a few packets; left out of the samples, a fast
    // one would lift the average above them all. It joins the newest sample instead.
    const qint64 sample = rate(bytes - m_sampleBytes, nowMs - m_sampleTime);
    m_samples.back() = sample;
    if (sample > m_peak)
        m_peak = sample;
    m_lastBytes = bytes;
    m_lastTime = nowMs;
}

void ThroughputSampler::addSample(qint64 bytes, qint64 nowMs)
{
    const qint64 sample = rate(bytes - m_lastBytes, nowMs - m_lastTime);
    m_samples.push_back(sample);
    if (m_samples.size() > size_t(ReportedSamples))
        m_samples.pop_front();
    if (sample > m_peak)
        m_peak = sample;
    m_sampleBytes = m_lastBytes;
    m_sampleTime = m_lastTime;
    m_lastBytes = bytes;
    m_lastTime = nowMs;
}

QVariantMap ThroughputSampler::report(qint64 transferredBytes, qint64 totalBytes) const
{
    QVariantList speeds;
    // A single sample draws no curve.
    if (m_samples.size() >= 2) {
        for (size_t i = m_samples.size(); i < size_t(ReportedSamples); ++i)
            speeds.append(qlonglong(0));
        for (qint64 sample : m_samples)
            speeds.append(qlonglong(sample));
    }
    return QVariantMap{
        {QStringLiteral("avg"), qlonglong(rate(m_lastBytes - m_firstBytes, m_lastTime - m_firstTime))},
        {QStringLiteral("speeds"), speeds},
        {QStringLiteral("peak"), qlonglong(m_peak)},
        {QStringLiteral("transferredBytes"), qlonglong(transferredBytes)},
        {QStringLiteral("totalBytes"), qlonglong(totalBytes)},
    };
}
