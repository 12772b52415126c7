/*
 * Hashes a list of files one after another on a pool thread and queues each result to the owner's
 * event loop. start() makes a State that the job and its task share, digestOf() reads one file
 * through md5(), and post() delivers. cancel() flags that State and clears its owner, which stops
 * both the reading and the deliveries.
 */
#include "Xhr/Transfers/ChecksumJob.h"

#include "utils/WorkPool.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QtDebug>

ChecksumJob::~ChecksumJob()
{
    cancel();
}

void ChecksumJob::start(QObject* owner, const QList<Source>& sources, Digest digest)
{
    cancel();
    // A new State for each start: a task of before keeps its own, whose cancel flag stays set.
    auto state = std::make_shared<State>();
    state->owner = owner;
    m_state = state;
    if (sources.isEmpty()) {
        // No task runs, so digest is never called.
        state->ended = true;
        return;
    }
    WorkPool::start([state, sources, digest, name = m_logName]() {
        // Cancelled while it waited for a thread: dropped, nothing read.
        if (state->cancel)
            return;
        qDebug() << name << "start";
        for (int i = 0; i < sources.size(); ++i) {
            const QString sum = digestOf(sources.at(i), state->cancel);
            if (state->cancel) {
                qDebug() << name << "canceled";
                return;
            }
            if (sum.isNull())
                qWarning() << name << "no digest of" << sources.at(i).path << "- it cannot be read, or has changed";
            post(state, [digest, i, sum]() { digest(i, sum); });
        }
        qDebug() << name << "end";
        // Queued behind the last digest, so isRunning() is still true while that digest is
        // handled.
        post(state, [state]() { state->ended = true; });
    });
}

void ChecksumJob::post(const std::shared_ptr<State>& state, std::function<void()> call)
{
    // Held until the event is posted: cancel() cannot return, and the owner cannot go, in between.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->owner)
        return;
    // Posted events of an owner that goes are dropped with it; a cancel before delivery drops it.
    QMetaObject::invokeMethod(
        state->owner,
        [state, call]() {
            // Checked again at delivery, since a digest handled earlier may have cancelled the
            // job.
            if (!state->cancel)
                call();
        },
        Qt::QueuedConnection);
}

QString ChecksumJob::digestOf(const Source& source, const std::atomic<bool>& cancel)
{
    const auto unchanged = [&source]() {
        const QFileInfo info(source.path);
        return info.isFile() && (source.size < 0 || info.size() == source.size)
               && (!source.modified.isValid() || info.lastModified() == source.modified);
    };
    if (!unchanged())
        return QString();
    QFile file(source.path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString sum = md5(file, &cancel);
    file.close();
    // Rewritten while it was read: what was read is not what was there.
    return sum.isNull() || !unchanged() ? QString() : sum;
}

void ChecksumJob::cancel()
{
    if (!m_state)
        return;
    // Set before taking the mutex, so the reading stops even while a post holds it.
    m_state->cancel = true;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->owner = nullptr;
}

bool ChecksumJob::isRunning() const
{
    return m_state && !m_state->cancel && !m_state->ended;
}

QString ChecksumJob::md5(QIODevice& device, const std::atomic<bool>* cancel)
{
    if (!device.isOpen())
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    char block[4096];
    for (;;) {
        if (cancel && *cancel)
            return QString();
        // A file of 10000 bytes comes as 4096, 4096 and 1808, then 0 ends the loop.
        const qint64 read = device.read(block, sizeof block);
        if (read < 0)
            return QString();
        if (read == 0)
            break;
        hash.addData(block, int(read));
    }
    return QString::fromLatin1(hash.result().toHex());
}
