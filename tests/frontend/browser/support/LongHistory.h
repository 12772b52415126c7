#pragma once

#include <QString>
#include <QList>
#include <QStringList>
#include <QVariantMap>

class ProgramUser;

// The transfer history of a long-used client, written through the engine's own schema: N finished
// transfers (half uploads to bob, half downloads from carol) with 5 files each.
class LongHistory {
public:
    static constexpr int FilesPerTransfer = 5;

    // The history file the program keeps under a user's home; empty when it has made none.
    static QString historyFile(const QString& home);
    // The history file a first sign-in makes: the user's program is started signed in and quit
    // again; empty with error when any of that fails.
    static QString madeByFirstSignIn(ProgramUser& user, QString* error = nullptr);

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
