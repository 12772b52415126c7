#pragma once

#include "Xhr/Transfers/TransferStatus.h"

#include <QString>
#include <QUuid>
#include <QVariantMap>

// What the other side of a transfer reports about it.
struct RemoteInfo_Data {
    qint64 remoteElapsedMSecs = 0;
    qint64 started = 0;
    QString remoteErrorString;
    int transferType = 0;  // TransferType::T the report is meant for
    int usedProtocol = 0;  // TransferProtocol
    TransferStatus remoteStatus;
    QVariantMap remoteProgress;
    QUuid uniqueID;
    QVariantMap remoteMD5Update;
    QVariantMap remoteFileIdUpdate;
};
