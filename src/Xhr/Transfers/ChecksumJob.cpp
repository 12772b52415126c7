#include "Xhr/Transfers/ChecksumJob.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThreadPool>
#include <QtDebug>

ChecksumJob::~ChecksumJob()
{
    cancel();
    wait();
}

void ChecksumJob::start(const QStringList& paths, Digest digest)
{
    cancel();
    wait();
    auto state = std::make_shared<State>();
    m_state = state;
    QThreadPool::globalInstance()->start([state, paths, digest, name = m_logName]() {
        qDebug() << name << "start";
        for (int i = 0; i < paths.size(); ++i) {
            QFile file(paths.at(i));
            // A file that cannot be opened reads as empty.
            file.open(QIODevice::ReadOnly);
            const QString sum = md5(file, &state->cancel);
            if (sum.isNull()) {
                qDebug() << name << "canceled";
                break;
            }
            digest(i, sum);
        }
        if (!state->cancel)
            qDebug() << name << "end";
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = false;
        state->ended.notify_all();
    });
}

void ChecksumJob::cancel()
{
    if (m_state)
        m_state->cancel = true;
}

void ChecksumJob::wait()
{
    if (!m_state)
        return;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->ended.wait(lock, [this]() { return !m_state->running; });
}

bool ChecksumJob::isRunning() const
{
    if (!m_state)
        return false;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running;
}

QString ChecksumJob::md5(QIODevice& device, const std::atomic<bool>* cancel)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    char block[4096];
    for (;;) {
        if (cancel && *cancel)
            return QString();
        const qint64 read = device.isOpen() ? device.read(block, sizeof block) : 0;
        if (read < 1)
            break;
        hash.addData(block, int(read));
    }
    return QString::fromLatin1(hash.result().toHex());
}
