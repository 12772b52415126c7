#pragma once

#include <QString>
#include <QStringList>

// Leaves the SQLite database at path as a crash in the middle of a change leaves it: the
// statements run in one transaction, the changed pages reach the file before the commit, and at
// that moment the file is taken with its rollback journal beside it ("-journal"), which undoes
// the change when the database is next opened with it. False when the change did not reach the
// file (read without its journal, the file would be the database as it was).
bool leaveAHotJournal(const QString& path, const QStringList& statements);
