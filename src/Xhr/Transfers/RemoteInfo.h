/*
 * Converts a transfer's state between typed fields and the text, numbers and maps that its
 * properties exchange. A report either starts from a Transfer, whose values the constructor copies
 * once, or starts empty and is filled through the setters or assign. Both ways end in the same
 * RemoteInfo_Data fields, and a getter converts what they hold at that moment. The properties have
 * no change signal, so a reader must read them again after a write.
 */
#pragma once

#include "Xhr/Transfers/RemoteInfo_Data.h"
#include "utils/shipworks_global.h"

#include <QObject>

#include <memory>

class Transfer;
class TransferFile;

// The other side's view of a transfer, as a QObject whose properties the peer maps and the
// front-end read and write.
class SHIPWORKS_AUTOTEST_EXPORT RemoteInfo : public QObject, public RemoteInfo_Data {
    Q_OBJECT
    Q_PROPERTY(qlonglong remoteElapsedMSecs READ elapsedMSecs WRITE setElapsedMSecs)
    Q_PROPERTY(int remoteStatusID READ remoteStatusID)
    Q_CLASSINFO("remoteStatusID", "ignore_field=true")
    Q_PROPERTY(QString remoteStatus READ remoteStatusName WRITE setRemoteStatusName)
    Q_PROPERTY(QString transferType READ transferTypeText WRITE setTransferTypeText)
    Q_PROPERTY(QString usedProtocol READ usedProtocolText WRITE setUsedProtocolText)
    Q_PROPERTY(QString remoteErrorString READ errorString WRITE setErrorString)
    Q_PROPERTY(qlonglong started READ startedMSecs WRITE setStartedMSecs)
    Q_PROPERTY(QString uniqueID READ uniqueIDText WRITE setUniqueIDText)
    Q_PROPERTY(QVariantMap remoteProgress READ progress WRITE setProgress)
    Q_PROPERTY(QVariantMap remoteMD5Update READ md5Update WRITE setMd5Update)
    Q_PROPERTY(QVariantMap remoteFileIdUpdate READ fileIdUpdate WRITE setFileIdUpdate)

public:
    explicit RemoteInfo(QObject* parent = nullptr);
    // The snapshot of this side of the transfer, for the peer; a child of the transfer.
    explicit RemoteInfo(Transfer* transfer);

    // Replaces every reported field at once but leaves the QObject part, which cannot be copied,
    // with its parent and connections.
    void assign(const RemoteInfo_Data& data) { static_cast<RemoteInfo_Data&>(*this) = data; }
    const RemoteInfo_Data& data() const { return *this; }

    // What an upload's file reports to its recipients: the bytes a recipient can fetch, the
    // whole file only once its upload is completed.
    static qint64 storedBytes(const Transfer* transfer, const std::shared_ptr<TransferFile>& file);

    // A number outside 1 to 3 gives an empty text, which protocolFromText turns into 0: 7 becomes
    // "" and then 0. The match is exact, so "HTTP" gives 0 too.
    static QString protocolText(int protocol);
    static int protocolFromText(const QString& text);

    qlonglong elapsedMSecs() const { return remoteElapsedMSecs; }
    void setElapsedMSecs(qlonglong value) { remoteElapsedMSecs = value; }
    // Follows remoteStatus, so it changes through setRemoteStatusName and has no setter.
    int remoteStatusID() const { return remoteStatus.id; }
    QString remoteStatusName() const { return remoteStatus.name(); }
    void setRemoteStatusName(const QString& name) { remoteStatus = TransferStatus::fromName(name); }
    QString transferTypeText() const;
    void setTransferTypeText(const QString& text);
    QString usedProtocolText() const { return protocolText(usedProtocol); }
    void setUsedProtocolText(const QString& text) { usedProtocol = protocolFromText(text); }
    QString errorString() const { return remoteErrorString; }
    void setErrorString(const QString& text) { remoteErrorString = text; }
    qlonglong startedMSecs() const { return started; }
    void setStartedMSecs(qlonglong value) { started = value; }
    QString uniqueIDText() const { return uniqueID.toString(); }
    // Text that is no UUID leaves a null id; uniqueIDText gives a valid one back in braces.
    void setUniqueIDText(const QString& text) { uniqueID = QUuid(text); }
    QVariantMap progress() const { return remoteProgress; }
    // Replaces the whole map: files missing from the new one are not kept from the last report.
    void setProgress(const QVariantMap& map) { remoteProgress = map; }
    QVariantMap md5Update() const { return remoteMD5Update; }
    void setMd5Update(const QVariantMap& map) { remoteMD5Update = map; }
    QVariantMap fileIdUpdate() const { return remoteFileIdUpdate; }
    // Stays empty in the snapshot of a download, since only an upload fills it.
    void setFileIdUpdate(const QVariantMap& map) { remoteFileIdUpdate = map; }
};
