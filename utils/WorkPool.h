#pragma once

#include "utils/shipworks_global.h"

#include <functional>

class QThreadPool;

// The program's own threads for long work: digests of files, the update's check and unpacking.
// Qt's global pool is not used for them: Qt waits for that pool on the calling thread (a large
// image's conversion, a dialog's icon), and a window's thread would stop until a checksum of
// minutes ended. A task never waits for the window's thread, and nobody waits for a task that may
// run long. At exit the pool waits for what still runs, so every long task stops by a flag that its
// owner sets when it goes; a task holds copies, or an owner that waits for it.
class SHIPWORKS_EXPORT WorkPool {
public:
    WorkPool() = delete;

    // Runs task on one of the pool's threads, at once when one is free.
    static void start(std::function<void()> task);
    static QThreadPool* instance();
};
