#pragma once

#include "utils/shipworks_global.h"

#include <QDebug>
#include <QDir>
#include <QString>
#include <QStringList>

#include <string>

// Path helpers shared by the transfers and the messaging code. Both "/" and "\" separate parts.

// The text before the last separator; empty when there is none or it is the first character.
SHIPWORKS_AUTOTEST_EXPORT QString parentPath(const QString& path, bool toForwardSlashes = false);
// The last non-empty part of a path; a drive or server root comes back unchanged.
SHIPWORKS_AUTOTEST_EXPORT QString fileNameOfPath(const QString& path);
// A drive ("C:", "C:\") or a server ("\\server", "\\server\").
SHIPWORKS_AUTOTEST_EXPORT bool isRootPath(const QString& path);
SHIPWORKS_AUTOTEST_EXPORT QString removeTrailingSeparators(QString path);

// Safe as one file-name component: separators, characters that Windows refuses and control
// characters become "_", and a leading "." becomes "_" (so "." and ".." name no folder).
SHIPWORKS_AUTOTEST_EXPORT QString sanitizeFileName(QString name);
// Safe as a relative path below a chosen folder, with "/" as separator: the characters that
// sanitizeFileName replaces (except "/") become "_", leading, empty and "." parts are dropped and
// ".." parts become "_"; a trailing "/" is kept.
SHIPWORKS_AUTOTEST_EXPORT QString sanitizeFilePath(QString path);

// Creates base/history/<sanitized name> when missing and moves dir into it; on failure dir stays.
// The files SQLite keeps beside a database: they belong to the database of their base name, and
// a rollback journal is played back into whatever file of that name it finds.
SHIPWORKS_AUTOTEST_EXPORT const QStringList& databaseCompanionSuffixes();
// The folders of earlier names of the same user are taken over first: one moves whole when the
// folder is missing, else each of its entries that the folder lacks moves in. An entry that both
// hold is never overwritten; it stays in the earlier folder for the part that owns it to take in.
// A database's companion files ("-journal", "-wal", "-shm") move only together with it, and
// nothing of it moves where today's folder holds the database or any of its companions.
SHIPWORKS_AUTOTEST_EXPORT bool openHistoryDir(QDir& dir, const QString& base, const QString& name,
                                              const QStringList& earlierNames = QStringList());
// base/history/<sanitized name>, whether it exists or not; empty for an empty base or name.
SHIPWORKS_AUTOTEST_EXPORT QString historyDirPath(const QString& base, const QString& name);

SHIPWORKS_AUTOTEST_EXPORT QDebug operator<<(QDebug debug, const std::string& text);
