#pragma once

#include <QString>

// The transfer history of a long-used client, written through the engine's own schema: N finished
// transfers (half uploads to bob, half downloads from carol) with 5 files each.
class LongHistory {
public:
    static constexpr int FilesPerTransfer = 5;

    // Replaces the history file at path; false with error when a row cannot be written.
    static bool write(const QString& path, int transfers, QString* error = nullptr);
};
