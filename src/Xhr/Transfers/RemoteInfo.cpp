#include "Xhr/Transfers/RemoteInfo.h"

#include "S3Utils.h"
#include "Xhr/Transfers/Transfer.h"
#include "Xhr/Transfers/TransferType.h"
#include "Xhr/Transfers/Upload.h"

#include <algorithm>

RemoteInfo::RemoteInfo(QObject* parent)
    : QObject(parent)
{
}

RemoteInfo::RemoteInfo(Transfer* transfer)
    : QObject(transfer)
{
    remoteElapsedMSecs = transfer->elapsedMSecs();
    started = transfer->started();
    remoteErrorString = transfer->errorString();
    const bool upload = transfer->type() == TransferType::kUpload;
    transferType = upload ? TransferType::kDownload : TransferType::kUpload;
    usedProtocol = transfer->protocol();
    remoteStatus = transfer->status();
    uniqueID = transfer->uniqueID();
    const auto* sending = qobject_cast<const Upload*>(transfer);
    for (const TransferFilePtr& file : transfer->fileList()) {
        const QString key = transferFileKey(*file);
        remoteProgress.insert(key, upload ? storedBytes(transfer, file) : file->transferredBytes);
        if (upload) {
            // A file named here gets its digest, empty until it is computed: a recipient waits
            // for it before it checks. One whose digest will never come is left out.
            if (!sending || sending->givesDigestOf(*file))
                remoteMD5Update.insert(key, file->md5Checksum());
            remoteFileIdUpdate.insert(key, file->fileId);
        }
    }
}

qint64 RemoteInfo::storedBytes(const Transfer* transfer, const TransferFilePtr& file)
{
    if (file->complete())
        return file->totalBytes;
    if (!file->hasRegisteredUpload())
        return file->transferredBytes;
    // Bytes on their way are not in storage, and the last byte is there for a recipient only
    // once the upload is completed: the size reported earlier would have it ask too soon.
    const qint64 sent = transfer->isS3Transfer() ? S3Utils::convertPartsToBytes(file) : file->transferredBytes;
    return std::max<qint64>(0, std::min(sent, file->totalBytes - 1));
}

QString RemoteInfo::protocolText(int protocol)
{
    switch (protocol) {
    case 1:
        return QStringLiteral("udt");
    case 2:
        return QStringLiteral("http");
    case 3:
        return QStringLiteral("https3");
    default:
        return QString();
    }
}

int RemoteInfo::protocolFromText(const QString& text)
{
    if (text == QLatin1String("http"))
        return 2;
    if (text == QLatin1String("https3"))
        return 3;
    if (text == QLatin1String("udt"))
        return 1;
    return 0;
}

QString RemoteInfo::transferTypeText() const
{
    return TransferType::text(transferType);
}

void RemoteInfo::setTransferTypeText(const QString& text)
{
    transferType = TransferType::fromText(text);
}
