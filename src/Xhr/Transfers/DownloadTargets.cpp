/*
 * Turns the names and folders a sender gives into absolute paths below a download folder, and
 * later cleans up what was written there. resolve() builds each path from sanitised parts and
 * passes it through isInside(), which compares the path text first and follows the links on disk
 * second. missingFolders() sees only what is absent at the moment of the call, so it must run
 * before the folders are created if its list is to serve removeWritten(). Nothing is remembered
 * between calls.
 */
#include "Xhr/Transfers/DownloadTargets.h"

#include "utils/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace {

// One part of a target: whitespace first (" .." must not become ".." after sanitising), then
// the characters and dot forms that could leave the folder.
QString safeName(const QString& name)
{
    return sanitizeFileName(name.simplified());
}

QStringList safeFolderParts(const QString& relativePath)
{
    QStringList parts;
    for (const QString& part : relativePath.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        // Whitespace goes first, so that " . " is seen as the "." it would become and skipped.
        const QString simple = part.simplified();
        if (simple.isEmpty() || simple == QLatin1String("."))
            continue;
        // A slash left by the sanitiser is taken out, so one part stays one folder level.
        parts << sanitizeFilePath(simple).remove(QLatin1Char('/'));
    }
    // A part can end up empty here; joined, it would give a double slash.
    parts.removeAll(QString());
    return parts;
}

// The first part of the file's path below the transfer: its top folder, or its name.
QString firstPart(const DownloadTargets::File& file)
{
    if (file.relativePath.isEmpty())
        return file.originalFileName;
    return file.relativePath.section(QLatin1Char('/'), 0, 0);
}

// Makes the path absolute and folds "." and ".." as text, without following links, so that two
// paths can be compared by prefix.
QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

} // namespace

QString DownloadTargets::fileNameFor(const QString& originalFileName)
{
    return safeName(originalFileName);
}

QString DownloadTargets::withEnding(const QString& folder, QString base, const QString& ending)
{
    // The longest file name, in bytes, of the file systems downloads land on.
    constexpr int maxNameBytes = 255;
    // The limit counts UTF-8 bytes, not characters, and leaves out the folder. With the ending "
    // (1).txt" (8 bytes) a base of 254 ASCII letters is cut to 247. A surrogate pair goes as a
    // whole, as half of one is no valid character. An ending that is too long by itself is kept
    // and the base becomes empty.
    while (!base.isEmpty() && (base + ending).toUtf8().size() > maxNameBytes)
        base.chop(base.size() > 1 && base.at(base.size() - 1).isLowSurrogate() ? 2 : 1);
    return folder + base + ending;
}

QString DownloadTargets::nameBeside(const QString& path, int counter)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    // Only the last dot counts, and not one at the start: "a.tar.gz" with counter 2 gives "a.tar
    // (2).gz", while ".profile" gives ".profile (2)".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return withEnding(path.left(slash + 1), dot > 0 ? name.left(dot) : name,
                      QStringLiteral(" (%1)").arg(counter) + (dot > 0 ? name.mid(dot) : QString()));
}

bool DownloadTargets::hasSeveralTopFolders(const QList<File>& files)
{
    // Files without a folder are compared by their own names, so two loose files "a.txt" and
    // "b.txt" count as several. Empty parts are passed over, and an empty list gives false.
    QString seen;
    for (const File& file : files) {
        const QString part = firstPart(file);
        if (seen.isEmpty())
            seen = part;
        else if (!part.isEmpty() && part != seen)
            return true;
    }
    return false;
}

QList<DownloadTargets::Target> DownloadTargets::resolve(const QString& location, const QString& transferName,
                                                        const QList<File>& files)
{
    QList<Target> targets;
    const QString root = cleanAbsolute(location);
    const bool single = files.size() == 1 && files.first().relativePath.isEmpty();
    // With relative folders "a" and "b" in a transfer "Day 1", the files land in "Day 1/a" and
    // "Day 1/b". If all share "a", no extra level is added.
    const QString top = hasSeveralTopFolders(files) ? safeName(transferName) : QString();
    for (const File& file : files) {
        const QString name = safeName(file.originalFileName);
        if (name.isEmpty()) {
            // A refused file still gets an entry, so that target i belongs to file i.
            targets.append({QString(), QStringLiteral("the sender gave the file no name")});
            continue;
        }
        QStringList parts;
        if (!single) {
            if (!top.isEmpty())
                parts << top;
            parts << safeFolderParts(file.relativePath);
        }
        parts << name;
        const QString path = root + QLatin1Char('/') + parts.join(QLatin1Char('/'));
        if (!isInside(root, path)) {
            targets.append({QString(), QStringLiteral("the target of %1 lies outside the download folder").arg(name)});
            continue;
        }
        targets.append({path, QString()});
    }
    return targets;
}

namespace {
const QRegularExpression& peerUploadPattern()
{
    // The digits are optional, and the rest of the path is the second capture:
    // "p2p-upload-preauth/42/a/b.mov" captures "a/b.mov". Built once and shared by both callers.
    static const QRegularExpression pattern(QStringLiteral("p2p-upload-preauth/([0-9]*/)?(.*)"));
    return pattern;
}
} // namespace

bool DownloadTargets::isPeerUploadUrl(const QUrl& url)
{
    return peerUploadPattern().match(url.path(QUrl::FullyDecoded)).hasMatch();
}

QString DownloadTargets::relativeFolderFromUrl(const QUrl& url)
{
    const QRegularExpressionMatch match = peerUploadPattern().match(url.path(QUrl::FullyDecoded));
    const QString folder = parentPath(match.hasMatch() ? match.captured(2) : QString());
    // A file directly in the upload folder has no relative folder, which callers see as an empty
    // string.
    return folder == QLatin1String(".") ? QString() : folder;
}

bool DownloadTargets::isInside(const QString& location, const QString& path)
{
    const QString root = cleanAbsolute(location);
    const QString target = cleanAbsolute(path);
    // The slash in the prefix keeps "/data/in2" from counting as below "/data/in". The root itself
    // is refused too.
    if (!target.startsWith(root + QLatin1Char('/')) || target.size() <= root.size() + 1)
        return false;
    const QFileInfo rootInfo(root);
    // The root may itself be reached through a link, so the parts below are compared with its real
    // path. A root not yet on disk has no canonical path, and its text is used.
    const QString realRoot = rootInfo.exists() ? rootInfo.canonicalFilePath() : root;
    // Every part that exists on disk, the target included, must resolve below the root: a link
    // placed there earlier would carry the writes elsewhere.
    const QStringList rest = target.mid(root.size() + 1).split(QLatin1Char('/'));
    QString current = root;
    for (const QString& part : rest) {
        current += QLatin1Char('/') + part;
        const QFileInfo info(current);
        // exists() follows links and is false for a dangling one, so this test has to come before
        // the next.
        if (info.isSymLink() && !info.exists())
            return false; // a dangling link: writing would create its target
        // Nothing can exist below a missing part, so there are no more links to follow.
        if (!info.exists())
            return true;
        const QString real = info.canonicalFilePath();
        if (!real.startsWith(realRoot + QLatin1Char('/')))
            return false;
    }
    return true;
}

QStringList DownloadTargets::missingFolders(const QString& location, const QString& path)
{
    const QString root = cleanAbsolute(location);
    QStringList missing;
    // Climbs from the path's parent and stops at the first folder that exists or at the root,
    // which is not listed itself. For "/in/a/b/f.txt" with only "/in" on disk the result is
    // "/in/a/b", "/in/a".
    for (QString folder = QFileInfo(cleanAbsolute(path)).path(); folder.startsWith(root + QLatin1Char('/'));
         folder = QFileInfo(folder).path()) {
        if (QFileInfo::exists(folder))
            break;
        missing << folder;
    }
    return missing;
}

void DownloadTargets::removeWritten(const QString& location, const QStringList& files, const QStringList& folders)
{
    // An empty path would resolve to the current working directory and make that the root.
    if (location.isEmpty())
        return;
    for (const QString& file : files) {
        if (!file.isEmpty() && isInside(location, file) && !QFileInfo(file).isDir())
            QFile::remove(file);
    }
    QStringList deepestFirst = folders;
    // A subfolder's path is longer than its parent's, so sorting by length puts it first. The
    // parent can then be empty when its turn comes.
    std::sort(deepestFirst.begin(), deepestFirst.end(),
              [](const QString& left, const QString& right) { return left.size() > right.size(); });
    for (const QString& folder : qAsConst(deepestFirst)) {
        // rmdir leaves a folder that still holds anything.
        if (isInside(location, folder) && !QFileInfo(folder).isSymLink())
            QDir().rmdir(folder);
    }
}
