#pragma once

#include "Xhr/Transfers/ChecksumJob.h"
#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Transfers/Transfer.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>

class SHIPWORKS_AUTOTEST_EXPORT Upload : public Transfer {
    Q_OBJECT
    Q_PROPERTY(QByteArray recipientsColumn READ recipientsColumn WRITE setRecipientsColumn SCRIPTABLE false)
    Q_CLASSINFO("recipientsColumn", "db_column=recipients")
    Q_PROPERTY(QString k7UploadRootFolderId READ k7UploadRootFolderId WRITE setK7UploadRootFolderId)
    Q_PROPERTY(QString k7UploadAgencyId READ k7UploadAgencyId WRITE setK7UploadAgencyId)
    Q_PROPERTY(QString assetId READ assetId WRITE setAssetId)
    Q_PROPERTY(QString fileId READ fileId WRITE setFileId)
    Q_PROPERTY(bool transferRegistered READ transferRegistered WRITE setTransferRegistered)
    // Nullable, so that an earlier engine that opens the history can still add its rows.
    Q_PROPERTY(bool registrationSent READ registrationSent WRITE setRegistrationSent SCRIPTABLE false)
    Q_CLASSINFO("registrationSent", "null=true")
    // A new upload's offers are still to be made; null, as earlier engines leave it, reads as
    // made. Stored so that a program ended before its first report offers it at the next start.
    Q_PROPERTY(bool offerPending READ offerPending WRITE setOfferPending SCRIPTABLE false)
    Q_CLASSINFO("offerPending", "null=true")
    // The recipients whose offer the server has not taken: the messaging client holds it, or
    // wrote it and has no acknowledgement yet.
    Q_PROPERTY(QByteArray offersUnsent READ offersUnsentColumn WRITE setOffersUnsentColumn SCRIPTABLE false)
    Q_CLASSINFO("offersUnsent", "null=true")
    Q_PROPERTY(QVariantMap recipients READ recipients WRITE setRecipients)
    Q_CLASSINFO("recipients", "ignore_field=true")

public:
    Q_INVOKABLE explicit Upload(TransferSite* site = nullptr);
    ~Upload() override;

    TransferType::T type() const override { return TransferType::kUpload; }
    void setRemoteInfo(const QString& recipient, const RemoteInfo_Data& info) override;
    // The offer could not be carried to the recipient: its side fails with the reason in info,
    // which becomes the upload's error, and it counts as one that will never download. An upload
    // left with no recipient fails, whatever it had done. A recipient refused before, or an
    // upload that fails already, stays as it is.
    void offerRefused(const QString& recipient, const RemoteInfo_Data& info);
    bool getRemoteInfo(const QString& recipient, RemoteInfo_Data& info) override;
    bool isK7Transfer() const override;
    bool isCompleteForAll() const override;
    void cleanUpCancelledTransfer() override;
    void createK7Destination(const QString& folderPath, const QString& relpath) override;
    bool loadFiles(QList<TransferFilePtr>& files) override;
    bool linkFilesToTransfer(QList<TransferFilePtr>& files) override;
    bool removeFilesFromDb() override;
    bool hasValidCreditReservation() const override;
    // A registration of the transfer went out whole, in this run or an earlier one: the service
    // may hold the transfer, so its refusal of a later registration as held hands it over.
    bool registrationSent() const { return m_registrationSent; }
    void setRegistrationSent(bool value) { m_registrationSent = value; }
    QString reservationId() const override { return m_reservationId; }

    QVariantMap recipients() const;
    void setRecipients(const QVariantMap& recipients);
    QByteArray recipientsColumn() const;
    void setRecipientsColumn(const QByteArray& value);
    QList<QPair<QString, QString>> recipientUniqueIds() const;
    void setRecipientsNotified() { m_recipientsNotified = true; }
    bool recipientsNotified() const { return m_recipientsNotified; }
    bool offerPending() const { return !m_recipientsNotified; }
    void setOfferPending(bool pending) { m_recipientsNotified = !pending; }
    // The offers to these recipients went to the messaging client: the recipients are notified,
    // and each stays unsent until offerSent. Stored at once, since the program may end any time
    // after; a later start offers the unsent ones again.
    void offersHandedOver(const QStringList& recipients);
    // The server took the offer to the recipient.
    void offerSent(const QString& recipient);
    QStringList offersUnsent() const;
    // The send ended before delivery (cancelled, failed): while it owes offers, its end is
    // written now, not deferred, so that a program ended any time after never finds it owing
    // them at its next start.
    void storeEndWhileOwing();
    QByteArray offersUnsentColumn() const;
    void setOffersUnsentColumn(const QByteArray& value);
    // The recipients whose stored id was of the form earlier versions wrote, read as the person it
    // names (an offer sent to that id never reached her), and those whose offer the server never
    // took from an earlier run. Handed out once.
    QStringList takeUnofferedRecipients();
    // A recipient took the offer: its side runs. The result is that of saving the upload; a
    // sender that is no recipient changes nothing and gives true.
    bool downloadConfirmed(const QString& sender, const QString& uniqueId);

    QString k7FolderIdForPath(const TransferFile& file, const QString& relativeDir) const;
    QString k7FolderIdForPath(const TransferFilePtr& file, const QString& relativeDir) const
    {
        return k7FolderIdForPath(*file, relativeDir);
    }
    QString k7FolderIdForLocalFolder(const QString& localPath) const;

    // Computes the MD5 of every file on the global thread pool when validation is on. Each
    // digest reaches its file from the event loop, on this upload's thread, so the record is
    // never written while the GUI reads it.
    void startChecksums();
    bool checksumsRunning() const { return m_checksums.isRunning(); }
    // Its recipients may still need digests that an earlier run did not finish: validation is
    // on, a person may still download it, and a file has none.
    bool owesDigests() const;
    // For an upload loaded from the history that owes digests: computes those of the files that
    // are still as they were sent. A file gone or changed since gets none, and its recipients are
    // told not to wait for one. checksumsComputed follows in any case.
    void resumeChecksums();
    // The recipients learn of this file's digest: it has one, or it is being computed for them.
    bool givesDigestOf(const TransferFile& file) const;
    // The recipient's report says its download has every byte and has not ended: it is checking
    // them, or waiting for digests that only a report of this upload brings.
    bool recipientAwaitsCheck(const RemoteInfo_Data& report) const;

signals:
    // The checksum job has ended: every file it read has its checksum.
    void checksumsComputed();

public slots:
    void UploadCreditReservationReply(bool i_ok, QString i_msg, QString i_expiresAt);

protected:
    bool registerNewTransfer() override;
    void requestCredit() override;

private:
    // Writes the row now, not deferred: what it records must survive the program being killed.
    void storeNow();
    // Every recipient declined or could not be offered the upload, one at least the latter.
    void failUndeliverable();
    // The files past the first offset, in blocks, once the transfer is registered.
    bool registerTransferFiles(quint64 offset);
    // The service holds the transfer, with its first filesHeld files: the layout follows from
    // isS3, and the further files are registered.
    void transferHeld(bool isS3, int filesHeld);

    void computeChecksums(const QList<TransferFilePtr>& files);

    ChecksumJob m_checksums{"Upload::computeChecksums"};
    // Files whose digest will never be given: their source changed after the upload.
    QSet<const TransferFile*> m_digestless;
    // Each source's modification time as this run began to send it (not stored: after a
    // restart only the size is compared).
    QHash<const TransferFile*, QDateTime> m_sentModified;
    QMap<QString, RemoteInfo*> m_recipients;
    bool m_recipientsNotified = false;
    QSet<QString> m_unoffered;
    QSet<QString> m_offersUnsent;
    QSet<QString> m_unreachable;
    // A registration request (the transfer's or a block of its files) is on its way: a restart
    // meanwhile must not register the transfer a second time.
    bool m_registrationRunning = false;
    // How many files the service holds once it holds the transfer, else 0: a request that asks
    // again after a lost answer goes on from there instead of registering the transfer anew.
    int m_filesHeld = 0;
    // A registration of the transfer went out and got no answer: the service may hold it, so a
    // refusal of a later one as registered already is taken as the registration.
    bool m_registrationUnanswered = false;
    // Stored the moment the body goes out: a program ended while the answer is awaited knows at
    // its next start that the service may hold the transfer.
    bool m_registrationSent = false;
    QString m_reservationId;
    QDateTime m_reservationExpiry;
};

// A K7 account rather than a person: the user part of its Jabber ID holds no (escaped) "@".
SHIPWORKS_AUTOTEST_EXPORT bool isK7Peer(const QString& jid);
