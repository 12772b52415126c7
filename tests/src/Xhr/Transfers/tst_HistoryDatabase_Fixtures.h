#pragma once

// Builds history files of older schema versions the way those versions laid them out: the columns
// each table had at that version, NOT NULL like the ORM makes them, with rows of known values.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>

namespace HistoryFixtures {

// Row ids in each table are not contiguous, so that a copy that renumbers rows shows.
const QList<qlonglong>& transferIds();   // of upload and of download
const QList<qlonglong>& fileIds();       // of transferfile
extern const char* const kQuotedFileName;

// The columns a table had at a schema version, in order.
QStringList columnsAt(const QString& table, int version);
// The value the fixture stores in a column of a row.
QVariant valueOf(const QString& table, const QString& column, qlonglong id);

struct Options {
    QString build = QStringLiteral("1.9.0.1000");
    bool writeVersionRow = true;
    // A row whose fileName is NULL in a table made without NOT NULL: the copy must refuse it.
    bool nullFileName = false;
};

// Writes a file of the given version at path; false with a message on failure.
bool make(const QString& path, int version, const Options& options, QString* error);

} // namespace HistoryFixtures
