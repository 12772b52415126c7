#include "utils/WorkPool.h"

#include <QThread>
#include <QThreadPool>

#include <memory>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace {
// The tasks read files and hash them: as many at once as the machine runs threads (two at least);
// more would only share the same cores and disk.
QThreadPool* makePool()
{
    auto* pool = new QThreadPool;
    pool->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
    return pool;
}

// Named in a debugger's list of threads and in a sampler's stacks.
void nameThisThread()
{
#ifdef Q_OS_LINUX
    thread_local bool named = false;
    if (named)
        return;
    named = true;
    pthread_setname_np(pthread_self(), "WorkPool");
#endif
}
} // namespace

QThreadPool* WorkPool::instance()
{
    // Made at first use, so ended before what was made earlier (the log): its end waits for the
    // tasks that still run, which their owners have told to stop by then.
    static const std::unique_ptr<QThreadPool> pool(makePool());
    return pool.get();
}

void WorkPool::start(std::function<void()> task)
{
    instance()->start([task = std::move(task)]() {
        nameThisThread();
        task();
    });
}
