#pragma once

// The folder that the two-user tests send: a file over 100 MB, an empty one and one two folders
// down, with contents that differ per file, and the MD5 that tells whether a copy is whole.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

namespace sentfolder {

struct SentFile {
    QString relpath;
    qint64 size;
};

inline const QList<SentFile>& files()
{
    static const QList<SentFile> list{{QStringLiteral("Set/big.bin"), 100 * 1024 * 1024 + 4097},
                                      {QStringLiteral("Set/empty.bin"), 0},
                                      {QStringLiteral("Set/x/y/c.txt"), 70001}};
    return list;
}

inline bool writePattern(const QString& path, qint64 size, char seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(seed + i * 31 + i / 977);
    for (qint64 written = 0; written < size;) {
        const qint64 chunk = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), chunk) != chunk)
            return false;
        written += chunk;
    }
    return true;
}

// Writes the folder under root; the local paths in the order of files().
inline QStringList write(const QString& root)
{
    QStringList paths;
    for (int i = 0; i < files().size(); ++i) {
        const QString path = QDir(root).filePath(files().at(i).relpath);
        if (!writePattern(path, files().at(i).size, char(i * 7 + 1)))
            return QStringList();
        paths << path;
    }
    return paths;
}

inline QByteArray md5OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

// Empty when every file of the folder is under root at its relative path, byte for byte;
// otherwise what differs.
inline QString differences(const QStringList& sources, const QString& root)
{
    QStringList problems;
    for (int i = 0; i < files().size(); ++i) {
        const QString target = QDir(root).filePath(files().at(i).relpath);
        if (!QFileInfo(target).isFile())
            problems << target + QStringLiteral(" is missing");
        else if (md5OfFile(target) != md5OfFile(sources.value(i)))
            problems << target + QStringLiteral(" differs");
    }
    return problems.join(QStringLiteral("; "));
}

} // namespace sentfolder
