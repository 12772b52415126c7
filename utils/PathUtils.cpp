#include "utils/PathUtils.h"

#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QStringList>

namespace {

const QRegularExpression& separatorPattern()
{
    static const QRegularExpression pattern(QStringLiteral("[/\\\\]"));
    return pattern;
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Characters that no file name may hold on the platforms the files travel to.
QString replaceUnsafeCharacters(QString text, bool keepSlash)
{
    static const QString unsafe = QStringLiteral("\\<>*:?|\"");
    for (QChar& c : text) {
        if (unsafe.contains(c) || c.unicode() < 0x20 || (!keepSlash && c == QLatin1Char('/')))
            c = QLatin1Char('_');
    }
    return text;
}

// "." and ".." refer to folders, also with the blanks that some systems strip from names.
bool isDotSegment(const QString& part)
{
    const QString bare = part.trimmed();
    return bare == QLatin1String(".") || bare == QLatin1String("..");
}

}

QString parentPath(const QString& path, bool toForwardSlashes)
{
    const int last = path.lastIndexOf(separatorPattern());
    if (last <= 0)
        return QString();
    QString parent = path.left(last);
    if (toForwardSlashes)
        parent.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return parent;
}

QString removeTrailingSeparators(QString path)
{
    int end = path.size();
    while (end > 0 && isSeparator(path.at(end - 1)))
        --end;
    path.truncate(end);
    return path;
}

bool isRootPath(const QString& path)
{
    const QString bare = removeTrailingSeparators(path);
    if (bare.size() == 2)
        return isAsciiLetter(bare.at(0)) && bare.at(1) == QLatin1Char(':');
    if (bare.size() > 2 && bare.startsWith(QLatin1String("\\\\")))
        return bare.indexOf(separatorPattern(), 2) < 0;
    return false;
}

QString fileNameOfPath(const QString& path)
{
    if (isRootPath(path))
        return path;
    // The last part between separators, found from the end: a transfer's map asks this of each of
    // its files, and splitting the whole path each time costs.
    const auto isSeparator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    int end = path.size();
    while (end > 0 && isSeparator(path.at(end - 1)))
        --end;
    int start = end;
    while (start > 0 && !isSeparator(path.at(start - 1)))
        --start;
    return start == end ? QString() : path.mid(start, end - start);
}

QString sanitizeFileName(QString name)
{
    name = replaceUnsafeCharacters(name, false);
    if (name.startsWith(QLatin1Char('.')))
        name[0] = QLatin1Char('_');
    return name;
}

QString sanitizeFilePath(QString path)
{
    path = replaceUnsafeCharacters(path, true);
    QStringList kept;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part.trimmed() == QLatin1String("."))
            continue;
        kept << (isDotSegment(part) ? QStringLiteral("_") : part);
    }
    QString result = kept.join(QLatin1Char('/'));
    if (!result.isEmpty() && path.endsWith(QLatin1Char('/')))
        result += QLatin1Char('/');
    return result;
}

QString historyDirPath(const QString& base, const QString& name)
{
    const QString folder = sanitizeFileName(name);
    if (folder.isEmpty() || base.isEmpty())
        return QString();
    return base + QStringLiteral("/history/") + folder;
}

namespace {

// The engine opens the folder from two threads (the transfers and the messaging client): one
// of them takes an earlier folder over while the other waits.
QMutex& historyDirLock()
{
    static QMutex lock;
    return lock;
}

QString databaseOf(const QString& entry)
{
    for (const QString& suffix : databaseCompanionSuffixes()) {
        if (entry.endsWith(suffix) && entry.size() > suffix.size())
            return entry.left(entry.size() - suffix.size());
    }
    return entry;
}

// The entry with its companions that the earlier folder holds, database first.
QStringList groupOf(const QString& database, const QStringList& entries)
{
    QStringList group;
    if (entries.contains(database))
        group << database;
    for (const QString& suffix : databaseCompanionSuffixes()) {
        if (entries.contains(database + suffix))
            group << database + suffix;
    }
    return group;
}

bool holdsAnyOf(const QString& path, const QString& database)
{
    if (QFileInfo::exists(path + QLatin1Char('/') + database))
        return true;
    for (const QString& suffix : databaseCompanionSuffixes()) {
        if (QFileInfo::exists(path + QLatin1Char('/') + database + suffix))
            return true;
    }
    return false;
}

// All of the group moves, or none of it.
void moveGroup(const QString& earlierPath, const QString& path, const QStringList& group)
{
    QStringList moved;
    for (const QString& entry : group) {
        if (QDir().rename(earlierPath + QLatin1Char('/') + entry, path + QLatin1Char('/') + entry)) {
            moved << entry;
            continue;
        }
        qWarning() << "openHistoryDir: cannot move" << entry << "from" << earlierPath << "to" << path;
        for (const QString& back : qAsConst(moved)) {
            if (!QDir().rename(path + QLatin1Char('/') + back, earlierPath + QLatin1Char('/') + back))
                qWarning() << "openHistoryDir: cannot move" << back << "back to" << earlierPath;
        }
        return;
    }
}

void takeOverEarlierDir(const QString& earlierPath, const QString& path)
{
    QDir earlier(earlierPath);
    if (earlierPath == path || !earlier.exists())
        return;
    if (!QFileInfo::exists(path)) {
        if (!QDir().rename(earlierPath, path))
            qWarning() << "openHistoryDir: cannot move" << earlierPath << "to" << path;
        return;
    }
    const QStringList entries =
        earlier.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QStringList done;
    for (const QString& entry : entries) {
        const QString database = databaseOf(entry);
        if (done.contains(database))
            continue;
        done << database;
        // Where today's folder holds the database or any file of it, the earlier one stays with
        // its own for the part that owns it to take in.
        if (!holdsAnyOf(path, database))
            moveGroup(earlierPath, path, groupOf(database, entries));
    }
    QDir().rmdir(earlierPath);
}

} // namespace

const QStringList& databaseCompanionSuffixes()
{
    static const QStringList suffixes{QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")};
    return suffixes;
}

bool openHistoryDir(QDir& dir, const QString& base, const QString& name, const QStringList& earlierNames)
{
    const QString path = historyDirPath(base, name);
    // An empty name would put every user's files into the shared parent folder.
    if (path.isEmpty()) {
        qWarning() << "openHistoryDir: empty base or name";
        return false;
    }
    QMutexLocker locker(&historyDirLock());
    for (const QString& earlierName : earlierNames) {
        const QString earlierPath = historyDirPath(base, earlierName);
        if (!earlierPath.isEmpty())
            takeOverEarlierDir(earlierPath, path);
    }
    if (!QDir().mkpath(path)) {
        qWarning() << "openHistoryDir: cannot create" << path;
        return false;
    }
    return dir.cd(path);
}

QDebug operator<<(QDebug debug, const std::string& text)
{
    return debug << QString::fromStdString(text);
}
