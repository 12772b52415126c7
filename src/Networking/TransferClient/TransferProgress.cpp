/*
 * Collects the files whose state changed and passes them on as one batch, at most once per timer
 * tick that finds the dirty flag set. The flag only says that something moved; this listener's bit
 * in each FileState says which files did. Both the registration and the states belong to the
 * client and are touched under its lock.
 */
#include "Networking/TransferClient/TransferProgress.h"

#include "Networking/TransferClient/TransferClient.h"

#include <mutex>

TransferProgress::TransferProgress(int intervalMs, TransferClient* parent)
    : QObject(parent), m_client(parent), m_timer(this)
{
    qRegisterMetaType<std::vector<ClientFilePtr>>("std::vector<ClientFilePtr>");
    {
        std::lock_guard<std::recursive_mutex> locker(m_client->m_lock);
        // Adding one to a run of low set bits gives the next free bit: masks 0, 1 and 3 yield 1, 2
        // and 4.
        m_listenerBit = m_client->m_listenerMask + 1;
        m_client->m_listenerMask |= m_listenerBit;
        m_client->m_listeners.insert(this);
    }
    connect(this, &TransferProgress::propagate, this, &TransferProgress::propagated, Qt::QueuedConnection);
    connect(&m_timer, &QTimer::timeout, this, &TransferProgress::timeout);
    m_timer.setInterval(intervalMs);
    m_timer.setSingleShot(false);
    m_timer.start();
}

TransferProgress::~TransferProgress()
{
    std::lock_guard<std::recursive_mutex> locker(m_client->m_lock);
    m_client->m_listeners.erase(this);
}

void TransferProgress::timeout()
{
    if (m_dirty)
        emit propagate();
}

void TransferProgress::propagated()
{
    // Cleared before the states are read, so a mark set during the loop survives and triggers
    // another round at the next tick.
    m_dirty = false;
    std::vector<ClientFilePtr> batch;
    {
        std::lock_guard<std::recursive_mutex> locker(m_client->m_lock);
        for (auto& entry : m_client->m_states) {
            TransferClient::FileState& state = entry.second;
            if (!(state.pendingListeners & m_listenerBit))
                continue;
            const ClientFilePtr file = std::dynamic_pointer_cast<ClientFile>(entry.first);
            if (!file)
                continue;
            // Clears this listener's bit alone; other batchers still have the file to report.
            state.pendingListeners &= ~m_listenerBit;
            file->updateSpeedStatistics(state.speed);
            file->transferredBytes = state.doneBytes;
            file->totalBytes = state.totalBytes;
            batch.push_back(file);
        }
    }
    // The consumer's work (database, peers, front-end) runs without the lock, so that a slow one
    // never holds up the actions' progress.
    if (!batch.empty())
        emit progress(batch);
}
