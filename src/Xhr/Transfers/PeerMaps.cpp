/*
 * Builds the maps that one side of a transfer sends and reads back the reports it receives. Offer
 * and progress report both start from remoteInfo, a property snapshot of the transfer: the offer
 * nests it under its own key, while the report adds its totals at the same level, so readReport
 * can load a report straight into a RemoteInfo. Ids and peer names are brought to one form before
 * they are looked up or compared.
 */
#include "Xhr/Transfers/PeerMaps.h"

#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Transfers/Transfer.h"
#include "Xhr/Transfers/TransferFile.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/PathUtils.h"
#include "utils/QtJson.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <QUuid>

const QString PeerMaps::placeholderUrl =
    QStringLiteral("s3://dummyurl_updaterequired/nons3build/p2p-upload/0/update.required");

QVariantMap PeerMaps::remoteInfo(Transfer* transfer)
{
    const RemoteInfo snapshot(transfer);
    return QtJson::qobject2qvariant(&snapshot, {QStringLiteral("objectName")});
}

QVariantMap PeerMaps::offeredFile(const TransferFile& file)
{
    QVariantMap entry = toXhrMap(&file);
    entry.insert(QStringLiteral("fileName"), fileNameOfPath(file.filePath()));
    entry.insert(QStringLiteral("transferredBytes"), 0);
    if (file.url.isEmpty())
        entry.insert(QStringLiteral("url"), placeholderUrl);
    return entry;
}

QVariantMap PeerMaps::downloadRequest(Upload* upload, const QString& sender)
{
    QVariantMap files;
    for (const TransferFilePtr& file : upload->fileList())
        files.insert(transferFileKey(*file), offeredFile(*file));
    return offer(upload, sender, remoteInfo(upload), files);
}

QVariantMap PeerMaps::offer(const Upload* upload, const QString& sender, const QVariantMap& remoteInfo,
                            const QVariantMap& files)
{
    // A single file is offered under its own name, which the recipient shows as such.
    const QString name =
        upload->fileList().size() == 1 ? QLatin1Char('/') + upload->name() : upload->name();
    // The status is a fixed "pending", not the upload's own, which travels inside remoteInfo.
    QVariantMap request{
        {QStringLiteral("sender"), sender},
        {QStringLiteral("remoteInfo"), remoteInfo},
        {QStringLiteral("status"), QStringLiteral("pending")},
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), upload->description()},
        {QStringLiteral("started"), upload->started()},
        {QStringLiteral("uniqueID"), upload->uniqueIDText()},
        {QStringLiteral("isS3Transfer"), upload->isS3Transfer()},
        {QStringLiteral("files"), files},
    };
    if (!upload->formData().isEmpty())
        request.insert(QStringLiteral("formData"), upload->formData());
    return request;
}

QVariantMap PeerMaps::progressReport(Transfer* transfer)
{
    QVariantMap report = remoteInfo(transfer);
    if (transfer->type() == TransferType::kUpload && !transfer->reservationId().isEmpty())
        report.insert(QStringLiteral("reservation"), transfer->reservationId());
    report.insert(QStringLiteral("totalBytes"), transfer->totalBytes());
    report.insert(QStringLiteral("totalTime"), transfer->ageMSecs());
    report.insert(QStringLiteral("transferSpeed"), transfer->transferSpeed());
    // The statistics are taken out of the files here, so build one report and send it to every
    // recipient: a second one built right after would lack them.
    const QVariantMap performance = takeFileStatistics(transfer->fileList());
    if (!performance.isEmpty())
        report.insert(QStringLiteral("performanceData"), performance);
    return report;
}

RemoteInfo_Data PeerMaps::readReport(const QVariantMap& report)
{
    // Nothing is validated here; the caller must test uniqueID for null before using the result.
    RemoteInfo read;
    QtJson::qvariant2qobject(report, &read);
    return read.data();
}

QString PeerMaps::transferIdKey(const QString& text)
{
    // QUuid parses the id with or without braces and in either case; toString writes it braced and
    // in lower case, so both spellings reach the same registry entry.
    const QUuid id(text.trimmed());
    return id.isNull() ? QString() : id.toString();
}

bool PeerMaps::samePeer(const QString& a, const QString& b)
{
    const QString left = normalizedJabberID(a);
    // Two ids that both normalize to nothing do not match, otherwise an empty sender would pass as
    // a peer.
    return !left.isEmpty() && left == normalizedJabberID(b);
}
