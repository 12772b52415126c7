/*
 * Turns the map of one posted upload into the maps that describe a new one, through static
 * functions that keep no state between calls. The recipients steer it: shaped and
 * destinationProperties both ask destinationOf, so they agree as long as the recipients stay the
 * same between the two calls. unreadablePaths expects what shaped returns, where folders have
 * already left "files" for a map of their own.
 */
#include "Xhr/Transfers/PostedUpload.h"

#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"

#include <QFileInfo>

namespace {
const QString kFiles = QStringLiteral("files");
const QString kFolders = QStringLiteral("folders");
const QString kFileName = QStringLiteral("fileName");
const QString kTotalBytes = QStringLiteral("totalBytes");
const QString kRelpath = QStringLiteral("relpath");
const QString kK7Type = QStringLiteral("k7Type");
} // namespace

// One K7 account makes the whole upload a K7 one, even among persons; an empty map counts as
// Persons.
PostedUpload::Destination PostedUpload::destinationOf(const QVariantMap& recipients)
{
    for (auto it = recipients.constBegin(); it != recipients.constEnd(); ++it) {
        if (isK7Peer(it.key()))
            return it.key().startsWith(QLatin1String("library")) ? Destination::Library : Destination::Project;
    }
    return Destination::Persons;
}

QString PostedUpload::folderPart(const QString& relpath)
{
    // The later separator of either kind ends the folder part: "a/b\c.txt" gives "a/b".
    const int separator = qMax(relpath.lastIndexOf(QLatin1Char('/')), relpath.lastIndexOf(QLatin1Char('\\')));
    // No separator gives -1 and a leading one gives 0, so "c.txt" and "/c.txt" both have no folder
    // part.
    if (separator <= 0)
        return QString();
    const QString part = relpath.left(separator);
    // "//c.txt" would leave just "/", which names no folder either.
    return part == QLatin1String("/") ? QString() : part;
}

QVariantMap PostedUpload::shaped(QVariantMap upload, const QString& bucketId,
                                 const std::function<void(QVariantMap&)>& attachMetadata)
{
    if (!upload.contains(kFiles))
        return upload;
    const Destination destination = destinationOf(upload.value(QStringLiteral("recipients")).toMap());
    const bool library = destination == Destination::Library;
    const bool k7 = destination != Destination::Persons;
    QVariantMap files = upload.value(kFiles).toMap();
    QVariantMap folders;
    // The keys are copied first because the loop removes and replaces entries of the map they come
    // from.
    const QStringList keys = files.keys();
    for (const QString& key : keys) {
        QVariantMap entry = files.value(key).toMap();
        // Only the presence of the size tells a file from a folder, so an empty file posted with 0
        // bytes stays a file.
        if (!entry.contains(kTotalBytes)) {
            if (!library) {
                const QString path = entry.value(kFileName).toString();
                // Keyed by local path, so a path posted twice is kept once; unlike a file's, its
                // relpath stays whole.
                folders.insert(path, QVariantMap{{QStringLiteral("folderPath"), entry.value(kFileName)},
                                                 {kRelpath, entry.value(kRelpath).toString()}});
            }
            files.remove(key);
            continue;
        }
        if (!k7)
            entry.insert(QStringLiteral("bucketId"), bucketId);
        // Taken out, not just read, so that the entry carries only the folder part:
        // "photos/day1/a.jpg" becomes "photos/day1".
        const QString relpath = entry.take(kRelpath).toString();
        entry.insert(QStringLiteral("relativePath"), library ? QString() : folderPart(relpath));
        files.insert(key, entry);
    }
    // Calling an empty std::function would throw. This runs before the files go back into the
    // upload, so that what it changes in them is kept.
    if (!k7 && attachMetadata)
        attachMetadata(files);
    upload.insert(kFiles, files);
    upload.insert(kFolders, folders);
    return upload;
}

QVariantMap PostedUpload::destinationProperties(const QVariantMap& upload)
{
    QVariantMap properties;
    const QString k7Type = upload.value(kK7Type).toString();
    // For persons a posted type passes through as it is; the K7 cases below overwrite it, with
    // their default when it is empty.
    if (upload.contains(kK7Type))
        properties.insert(kK7Type, k7Type);
    const QString agency = upload.value(QStringLiteral("agencyId")).toString();
    switch (destinationOf(upload.value(QStringLiteral("recipients")).toMap())) {
    case Destination::Library:
        properties.insert(kK7Type, k7Type.isEmpty() ? QStringLiteral("library") : k7Type);
        properties.insert(QStringLiteral("k7UploadRootFolderId"), QStringLiteral("library"));
        properties.insert(QStringLiteral("k7UploadAgencyId"), agency);
        break;
    case Destination::Project:
        properties.insert(kK7Type, k7Type.isEmpty() ? QStringLiteral("projects") : k7Type);
        properties.insert(QStringLiteral("k7UploadRootFolderId"),
                          upload.value(QStringLiteral("selectedDestination")).toMap().value(QStringLiteral("id")).toString());
        properties.insert(QStringLiteral("k7UploadAgencyId"), agency);
        break;
    case Destination::Persons:
        properties.insert(QStringLiteral("isS3Transfer"), true);
        break;
    }
    return properties;
}

QStringList PostedUpload::unreadablePaths(const QVariantMap& shapedUpload)
{
    QStringList unreadable;
    const QVariantMap files = shapedUpload.value(kFiles).toMap();
    for (const QVariant& value : files) {
        const QString path = value.toMap().value(kFileName).toString();
        const QFileInfo info(path);
        // An entry without a path adds an empty string, so the result is still not empty.
        if (path.isEmpty() || !info.isFile() || !info.isReadable())
            unreadable << path;
    }
    const QVariantMap folders = shapedUpload.value(kFolders).toMap();
    for (const QVariant& value : folders) {
        const QString path = value.toMap().value(QStringLiteral("folderPath")).toString();
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isDir() || !info.isReadable())
            unreadable << path;
    }
    return unreadable;
}

QStringList PostedUpload::readRecipients(QVariantMap& upload)
{
    const QString key = QStringLiteral("recipients");
    const QVariantMap recipients = upload.value(key).toMap();
    QVariantMap read;
    QStringList nobody;
    for (auto it = recipients.constBegin(); it != recipients.constEnd(); ++it) {
        const QString person = personJabberID(it.key());
        if (person.isEmpty())
            nobody << it.key();
        // Two ids that name the same person become one recipient, with the value of the later id
        // in key order.
        read.insert(person.isEmpty() ? it.key() : person, it.value());
    }
    if (upload.contains(key))
        upload.insert(key, read);
    return nobody;
}
