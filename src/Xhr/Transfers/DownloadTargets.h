#pragma once

#include "utils/shipworks_global.h"

#include <QList>
#include <QString>
#include <QStringList>

class QUrl;

// Where the files of a download land. Names and relative paths come from the sender, so every
// target is kept below the download folder: unsafe parts are dropped or replaced, and a target
// that would still leave the folder, also through a symbolic link already on disk, is refused.
class SHIPWORKS_AUTOTEST_EXPORT DownloadTargets {
public:
    struct File {
        QString relativePath;
        QString originalFileName;
    };
    struct Target {
        QString path;  // empty when refused
        QString error; // why it was refused
    };

    // One target per file, in order. transferName names the top folder when the files do not
    // share one.
    static QList<Target> resolve(const QString& location, const QString& transferName, const QList<File>& files);
    // The name a file of the given original name takes in its folder.
    static QString fileNameFor(const QString& originalFileName);
    // The path with " (counter)" before the file's extension: a free name beside a taken one. A
    // name that would be too long with it is cut, by whole characters, for the ending to fit.
    static QString nameBeside(const QString& path, int counter);
    // folder + base + ending, base cut by whole characters where the name would be too long for
    // the file systems downloads land on.
    static QString withEnding(const QString& folder, QString base, const QString& ending);
    // The folder part of the path after "p2p-upload-preauth/[digits/]" in a sender's file URL.
    static QString relativeFolderFromUrl(const QUrl& url);
    // Whether the URL names the place of a file in a sender's upload folder.
    static bool isPeerUploadUrl(const QUrl& url);
    // The path stays below location once every symbolic link on disk is followed.
    static bool isInside(const QString& location, const QString& path);
    // The folders between location and the path's folder that do not exist yet, deepest first.
    static QStringList missingFolders(const QString& location, const QString& path);
    // Deletes the given files that lie below location, then those of the given folders that are
    // empty now, deepest first. Nothing outside location is touched.
    static void removeWritten(const QString& location, const QStringList& files, const QStringList& folders);

private:
    static bool hasSeveralTopFolders(const QList<File>& files);
};
