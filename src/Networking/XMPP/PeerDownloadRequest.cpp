/*
 * Reduces a peer's download offer to what this side will act on. accept compares the sender named
 * in the request with the envelope, then refuses the own account, and copies listed keys only
 * after both checks, so a refused request leaves the output map untouched. The files map is
 * rebuilt entry by entry through fileEntry, which applies a key list of its own.
 */
#include "Networking/XMPP/PeerDownloadRequest.h"

#include "Networking/XMPP/JabberID.h"

#include <QStringList>

namespace {
const QString kSender = QStringLiteral("sender");
const QString kFiles = QStringLiteral("files");

const QStringList& offerKeys()
{
    static const QStringList keys{QStringLiteral("name"),         QStringLiteral("description"),
                                  QStringLiteral("started"),      QStringLiteral("uniqueID"),
                                  QStringLiteral("isS3Transfer"), QStringLiteral("formData"),
                                  QStringLiteral("remoteInfo")};
    return keys;
}

// What the sender knows of a file; its progress here is this side's own.
const QStringList& fileKeys()
{
    static const QStringList keys{QStringLiteral("fileName"),    QStringLiteral("relativePath"),
                                  QStringLiteral("url"),         QStringLiteral("totalBytes"),
                                  QStringLiteral("MD5Checksum"), QStringLiteral("fileMetadata"),
                                  QStringLiteral("fileId"),      QStringLiteral("bucketId"),
                                  QStringLiteral("k7elementId"), QStringLiteral("k7FileId"),
                                  QStringLiteral("k7AgencyId")};
    return keys;
}
} // namespace

bool PeerDownloadRequest::accept(const QVariantMap& request, const QString& envelopeSender, const QString& ownJid,
                                 QVariantMap& accepted, QString& refusal)
{
    // A request without a sender gives an empty string here, which cannot equal the non-empty
    // envelope sender, so it is refused too.
    const QString claimed = request.value(kSender).toString();
    const QString sender = normalizedJabberID(envelopeSender);
    // Both sides are compared in normalized form: "Ann@Host/Desk" and "ann@host" count as the same
    // sender.
    if (sender.isEmpty() || normalizedJabberID(claimed) != sender) {
        refusal = QStringLiteral("names the sender \"%1\" but comes from \"%2\"").arg(claimed, envelopeSender);
        return false;
    }
    if (sender == normalizedJabberID(ownJid)) {
        refusal = QStringLiteral("comes from the own account \"%1\"").arg(envelopeSender);
        return false;
    }
    accepted.clear();
    for (const QString& key : offerKeys()) {
        if (request.contains(key))
            accepted.insert(key, request.value(key));
    }
    QVariantMap files;
    // A request without files gives an empty map and is still accepted, with an empty files entry.
    const QVariantMap offered = request.value(kFiles).toMap();
    for (auto it = offered.constBegin(); it != offered.constEnd(); ++it)
        files.insert(it.key(), fileEntry(it.value().toMap()));
    accepted.insert(kFiles, files);
    // The envelope's own spelling is stored, not the normalized form used for the comparison.
    accepted.insert(kSender, envelopeSender);
    accepted.insert(QStringLiteral("status"), QStringLiteral("pending"));
    return true;
}

QVariantMap PeerDownloadRequest::fileEntry(const QVariantMap& entry)
{
    QVariantMap kept;
    for (const QString& key : fileKeys()) {
        if (entry.contains(key))
            kept.insert(key, entry.value(key));
    }
    return kept;
}
