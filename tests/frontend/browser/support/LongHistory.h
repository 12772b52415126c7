#pragma once

#include <QString>
#include <QList>
#include <QStringList>
#include <QVariantMap>

// The transfer history of a long-used client, written through the engine's own schema: N finished
// transfers (half uploads to bob, half downloads from carol) with 5 files each.
class LongHistory {
public:
    static constexpr int FilesPerTransfer = 5;

    // Replaces the history file at path; false with error when a row cannot be written.
    static bool write(const QString& path, int transfers, QString* error = nullptr);
    struct Upload {
        QString name;
        QStringList files;
        // bob's side as the upload keeps it: his status "complete" when empty.
        QVariantMap bob;
    };
    // Replaces the history file at path with these uploads to bob, sent in full.
    static bool writeUploads(const QString& path, const QList<Upload>& uploads, QString* error = nullptr);
};
