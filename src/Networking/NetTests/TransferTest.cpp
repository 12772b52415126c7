/*
 * Runs a test transfer on a TransferSite's client and turns its byte counters into speed reports.
 * A derived test calls startTransfer, then starts its actions and counts them as outstanding.
 * Signals from the client carry a file, and those for other files are dropped. Progress updates
 * the counters of m_file, the timer's sample reads them into m_sampler, and the test ends either
 * when the last outstanding action finishes or when the time limit passes. m_ended is shared by
 * both ends, so the one that comes second reports nothing.
 */
#include "Networking/NetTests/TransferTest.h"

#include "Networking/TransferClient/TransferClient.h"
#include "Xhr/Transfers/TransferSite.h"
#include "utils/Logger.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

TransferTest::TransferTest(const QString& name, TransferSite* container, qint64 size)
    : NetworkTest(name), m_container(container), m_size(size)
{
}

TransferClient* TransferTest::client() const
{
    return m_container ? m_container->transferClient() : nullptr;
}

bool TransferTest::startTransfer()
{
    NetworkTest::start();
    TransferClient* transferClient = client();
    if (!transferClient) {
        qCDebug(lcNetCheck).noquote() << name() << "has no transfers to run on";
        // The file object exists on this path too, with an empty bucket id, because derived
        // classes read it through testFile().
        m_file = std::make_shared<TestTransferFileData>(m_size, QString());
        m_ended = true;
        emitFinished(false);
        return false;
    }
    connect(transferClient, &TransferClient::testActionError, this, &TransferTest::actionError);
    // The direct connection runs actionProgress in whichever thread emits the signal, without
    // waiting for this object's event loop. That is why the slot compares threads before it
    // touches the identifiers.
    connect(transferClient, &TransferClient::testActionProgress, this, &TransferTest::actionProgress,
            Qt::DirectConnection);
    connect(transferClient, &TransferClient::testActionFinished, this, &TransferTest::actionFinished);

    m_startTime = QDateTime::currentMSecsSinceEpoch();
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &TransferTest::sample);
    m_timer->start(SamplingPeriodMs);
    m_sampler.restart(m_startTime);

    m_file = std::make_shared<TestTransferFileData>(m_size, m_container->selectedS3BucketId());
    return true;
}

void TransferTest::abort()
{
    // Nothing is reported from here and m_ended stays as it is, so an actionFinished that follows
    // the abort can still end the test.
    if (m_timer)
        m_timer->stop();
    TransferClient* transferClient = client();
    if (m_file && transferClient)
        transferClient->abort(m_file);
}

void TransferTest::actionError(TransferFileDataPtr i_file, uint i_code, QString i_text)
{
    if (!isOwnFile(i_file))
        return;
    // The first error is the cause; the cancellations that an upload error brings on its other
    // parts would hide it.
    if (!m_errorText.isEmpty())
        return;
    m_errorCode = i_code;
    m_errorText = i_text;
    errorRecorded();
}

void TransferTest::actionProgress(TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                                  TransferFileData::PerformanceData i_performance)
{
    if (!isOwnFile(i_file))
        return;
    // The identifiers are written in the GUI thread; off it they are taken when the action ends.
    if (QThread::currentThread() == thread())
        takeIdentifiers();
    if (i_done == 0)
        return;
    m_file->takeProgress(i_done, i_total, i_performance);
    const TestTransferFileData::Counters counters = m_file->counters();
    Logger::logPerformance(QStringLiteral("%1,TestTransfer,%2,%3,%4,%5,%6")
                               .arg(performanceKind())
                               .arg(i_performance.receiveLossPercent, 0, 'g', 6)
                               .arg(i_performance.receiveRateMbps, 0, 'g', 6)
                               .arg(i_performance.sendRateMbps, 0, 'g', 6)
                               .arg(counters.totalBytes)
                               .arg(counters.transferredBytes));
}

void TransferTest::actionFinished(TransferFileDataPtr i_file)
{
    if (!isOwnFile(i_file))
        return;
    takeIdentifiers();
    // The count drops even after the test has ended, and before continueAfterAction, which may
    // raise it again. With two actions for three parts, one part each, the first end goes 2 to 1
    // and back to 2 for the third part. The next two ends go to 1 and then 0, and only the last
    // one reports.
    --m_outstanding;
    if (m_ended)
        return;
    if (continueAfterAction())
        return;
    if (m_outstanding > 0)
        return;

    m_ended = true;
    if (m_timer)
        m_timer->stop();
    const TestTransferFileData::Counters counters = m_file->counters();
    // A fast transfer ends before the first tick: its end is the last sample point.
    m_sampler.close(counters.transferredBytes, QDateTime::currentMSecsSinceEpoch());
    QVariantMap report{{QStringLiteral("report"), m_sampler.report(counters.transferredBytes, counters.totalBytes)}};
    // A transfer that stops short counts as an error even when no error text was recorded.
    if (m_errorText.isEmpty() && counters.transferredBytes >= counters.totalBytes) {
        report.insert(QStringLiteral("result"), QStringLiteral("ok"));
        report.insert(QStringLiteral("sendRate"), counters.performance.sendRateMbps);
        report.insert(QStringLiteral("recvRate"), counters.performance.receiveRateMbps);
    } else {
        report.insert(QStringLiteral("result"), QStringLiteral("error"));
        report.insert(QStringLiteral("error"), m_errorText);
        report.insert(QStringLiteral("code"), m_errorCode);
    }
    completeReport(report);
    emitFinished(report);
}

void TransferTest::sample()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // One reading of the counters for both the sample and the report.
    const TestTransferFileData::Counters counters = m_file->counters();
    // Progress goes out on each tick, even when take adds no sample because the last point is too
    // close.
    m_sampler.take(counters.transferredBytes, now);
    const QVariantMap progress = m_sampler.report(counters.transferredBytes, counters.totalBytes);
    emitProgress(progress);

    // A limit of 0 or less means no limit. The check runs only on ticks, so the test may overrun
    // by about one sampling period. m_ended is set before the abort, so that the actionFinished
    // signals it brings return early, and the figures gathered so far count as "ok" with a timeout
    // mark.
    if (m_timeLimit > 0 && now > m_startTime + m_timeLimit && !m_ended) {
        m_ended = true;
        m_timer->stop();
        if (TransferClient* transferClient = client())
            transferClient->abort(m_file);
        emitFinished(QVariantMap{{QStringLiteral("report"), progress},
                                 {QStringLiteral("result"), QStringLiteral("ok")},
                                 {QStringLiteral("timeout"), true}});
    }
}
