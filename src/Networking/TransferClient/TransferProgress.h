#pragma once

#include "Networking/TransferClient/ClientFile.h"
#include "utils/shipworks_global.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <vector>

class TransferClient;

// Turns the progress stream of a client's actions into one batch per interval for one consumer:
// the files that moved since this batcher last reported them.
class SHIPWORKS_AUTOTEST_EXPORT TransferProgress : public QObject {
    Q_OBJECT
public:
    TransferProgress(int intervalMs, TransferClient* parent);
    ~TransferProgress() override;

    int listenerBit() const { return m_listenerBit; }
    // Called under the client's lock from any thread.
    void markDirty() { m_dirty = true; }

signals:
    void progress(std::vector<ClientFilePtr> i_batch);
    void propagate();

private slots:
    void propagated();
    void timeout();

private:
    TransferClient* m_client;
    QTimer m_timer;
    std::atomic<bool> m_dirty{false};
    int m_listenerBit = 0;
};

Q_DECLARE_METATYPE(std::vector<ClientFilePtr>)
