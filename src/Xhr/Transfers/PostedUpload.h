#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

// One upload object of the page's POST /uploads, made ready for the properties of a new Upload.
class SHIPWORKS_AUTOTEST_EXPORT PostedUpload {
public:
    enum class Destination { Persons, Library, Project };

    // Decided by the first K7 account among the recipients, in key order.
    static Destination destinationOf(const QVariantMap& recipients);
    // The folder part of a path relative to the folder the user picked; separators stay as given.
    static QString folderPart(const QString& relpath);
    // Files get their folder part and, for storage uploads, the bucket; folders leave "files" for
    // "folders" (a library keeps none). attachMetadata sees the files of a storage upload only.
    static QVariantMap shaped(QVariantMap upload, const QString& bucketId,
                              const std::function<void(QVariantMap&)>& attachMetadata);
    // Written after the page's entries: the K7 destination with its defaults, or the storage flag.
    static QVariantMap destinationProperties(const QVariantMap& upload);
    // The local paths of a shaped upload that cannot be read: files that are no readable file,
    // folders that are no readable folder.
    static QStringList unreadablePaths(const QVariantMap& shapedUpload);
    // Names each recipient as the person its id names (an id of the form earlier versions wrote
    // included); the ids that name nobody come back, left as they are.
    static QStringList readRecipients(QVariantMap& upload);
};
