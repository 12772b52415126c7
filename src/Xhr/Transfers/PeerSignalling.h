#pragma once

#include "Xhr/Transfers/SenderDigestsWait.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "utils/shipworks_global.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class Download;
class OwedEndReport;
class Transfer;
class TransfersContainer;
class Upload;
struct RemoteInfo_Data;

// What the transfers container says to the peers of its transfers over messaging, and what it
// does with what they say: a new upload's offer to its recipients (and the middle tier's mail to
// them), progress reports both ways, confirmations, an offer the messaging client refused, and
// peers going offline. The container relays the two signals as its own, which the session wires
// to the messaging client. GUI thread only; a member of the container, whose registries it reads.
class SHIPWORKS_AUTOTEST_EXPORT PeerSignalling : public QObject {
    Q_OBJECT

public:
    explicit PeerSignalling(TransfersContainer& container);

    // One progress report of the transfer to its peers; a new upload's first one offers it first.
    void report(Transfer* transfer);

    void progressReportAvailable(const QString& otherSide, const QVariantMap& progressInfo);
    void downloadConfirmationAvailable(const QString& uniqueId, const QString& sender);
    // The messaging client would not send a map (too large, or to an id that is no person's
    // address); transferId is the transfer it was about.
    void messageRefused(const QString& to, const QString& subject, const QString& reason, const QString& transferId);
    // The server took an upload's offer (the messaging client has its acknowledgement).
    void offerSent(const QString& to, const QString& transferId);
    // The offers the upload has not made yet: all of them while its recipients are not
    // notified (with the mail notice), else those the server never took. An upload that ended
    // before delivery (cancelled, deleted, failed) makes none, and withdraws those the messaging
    // client holds: nobody is asked about a download that cannot be done.
    void offerOwed(Upload* upload);
    // An upload read from the history: offers what it owes, or, ended before delivery, tells the
    // recipients it offered and who have not answered with an end of theirs that it ended (the
    // report of its end may have been lost with the program).
    void uploadLoaded(Upload* upload);
    // The server took a report to that side: an end owed to it, with that status, is paid.
    void reportTaken(const QString& to, const QString& transferId, const QString& status);
    // The ends that an earlier run still owed go out again (from the history).
    void loadOwedEnds();
    // The history's transfers are loaded and wired: the reports about transfers not here that
    // came meanwhile reach them, or are answered as about transfers this side no longer has.
    void historyLoaded();
    void userOnlineStatus(const QString& userId, bool online);
    // The download of a request was registered: the reports that came before it reach it.
    void downloadRegistered(const QString& uniqueId);
    // The reports kept for downloads not yet registered or for a history not loaded yet are
    // dropped, and the owed ends are forgotten here (their rows stay for the user's next session).
    void clear();

signals:
    void requestDownload(QString i_recipient, QVariantMap i_downloadInfo);
    void reportProgress(QString i_otherSide, QVariantMap i_progressInfo);
    void withdrawOffers(QString i_transferId);

private:
    void notifyOfUpload(Upload* upload);
    void reportUploadProgress(Upload* upload);
    // The offer to the recipients whose stored id was of an earlier form, or whose offer the
    // server never took from an earlier run, once: the one made when the upload was new never
    // reached them.
    void offerToUnoffered(Upload* upload);
    // A download's report to its sender; one that tells of its own end is owed until the server
    // takes it.
    void reportDownloadProgress(Download* download);
    // Cancelled, failed, or on the way there (also on its way out, deleted) by its own side: the
    // sender is to hear of it, also after a restart. Not rejected, which its sender caused, nor a
    // K7 download, whose peer is an account that keeps no row of it.
    static bool owesEndToSender(Download* download);
    void takeTurnAgain(Transfer* transfer);
    // Cancelled, cancelling, failing, failed, rejected, or being deleted: it will never be
    // delivered, and offering it would ask about a download that cannot be done.
    static bool endedBeforeDelivery(Upload* upload);
    // A recipient's report about an upload that is not here (deleted, its word of it lost): one
    // that has every byte and waits hears that no digest will come. Its bytes are the sender's,
    // whole: the send had completed, so it ends neither cancelled nor failed.
    void answerForGoneUpload(const QString& recipient, const QVariantMap& report, const RemoteInfo_Data& info);
    // The upload is being deleted, and its row goes: its end is owed to each recipient that had
    // its offer and has not ended its side, and stored at once with the report that tells it,
    // ending where the upload's status is going. A later report of the upload replaces it.
    void oweEnd(Upload* upload, const QVariantMap& report);
    // The report as the end it tells: without the statistics of its moment, and a status on its
    // way to another as the one it goes to.
    static QVariantMap endReport(const QVariantMap& report, const TransferStatus& status);
    // Stores the end owed to that side at once, in place of one owed before.
    void owe(const QString& transferId, const QString& to, const QVariantMap& end);
    void forgetOwedEnd(const QString& transferId, const QString& to, const QString& status = QString());
    // Whether the upload's report to that side is too large for one message without its statistics.
    static bool filesExceedOneMessage(Upload* upload, const QString& to);

    TransfersContainer& m_container;
    // The latest report of each peer about a requested download that is not registered yet (its
    // request waits for its turn, or it has no status yet): the sender reports right after its
    // request, and a status it reports then (a pause) may be its last for a long time.
    QHash<QString, QHash<QString, QVariantMap>> m_earlyReports;
    // A peer's report, as it came.
    struct PeerReport {
        QString from;
        QVariantMap report;
    };
    // The latest report of each peer about each transfer not here while the history is not
    // loaded (the user is asked about a large one first), by kind, transfer id and peer: the
    // transfer may be in it, and a report taken then for one this side does not have would be
    // answered wrongly, or lost (a recipient's last report may be its end).
    QHash<QString, PeerReport> m_reportsBeforeLoad;
    SenderDigestsWait m_digestsWait;
    // The ends not yet taken by the server, by transfer id: of deleted uploads, and of downloads
    // that ended on their own side; owned here.
    QHash<QString, QList<OwedEndReport*>> m_owedEnds;
};
