/*
 * Answers the page's requests on transfers and tells the page of their changes. GET and DELETE are
 * answered at once, while an accepted PUT or POST writes its values, notes the request id and
 * waits. transferPropsChanged() later uses the change to give that answer, or pushes it when
 * nothing waits for it. One PUT per transfer and one POST in total can wait at a time. The waiting
 * state lives in m_pendingPuts and m_pendingPost, and it is cleared before the callbacks fire.
 */
#include "Xhr/PageApi/FrontendTransfersApi.h"

#include "LoggedInUserInterface.h"
#include "TransfersContainerHelper.h"
#include "Xhr/Transfers/FileMetadataGroups.h"
#include "utils/LogRedaction.h"
#include "Xhr/Transfers/OfferLimit.h"
#include "Xhr/Transfers/PostedUpload.h"
#include "Xhr/Transfers/TransfersContainer.h"
#include "Xhr/Transfers/Upload.h"
#include "utils/QtJson.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <QDebug>
#include <QJsonObject>

#include <stdexcept>

namespace {

const QString kDownloadsKind = QStringLiteral("downloads/");
const QString kUploadsKind = QStringLiteral("uploads/");
const QString kVersionRecord = QStringLiteral("_");

// Keys are row ids as text, without the kind in front. Registry entries whose transfer is already
// deleted read null and are left out.
QVariantMap listed(const FrontendTransfersApi::Registry& registry)
{
    QVariantMap collection;
    for (const QPointer<Transfer>& transfer : registry) {
        if (transfer)
            collection.insert(QString::number(transfer->rowId()), transferToXhrMap(transfer));
    }
    return collection;
}

// The route answers it with "not found" for the page.
[[noreturn]] void unknownTransfer()
{
    // Because this does not return, callers go on to use their pointer right after the null check.
    throw std::invalid_argument("invalid parameter");
}

} // namespace

// Goes by the transfer's own type: a download with row id 17 gives "downloads/17", and any other
// type counts as an upload.
QString FrontendTransfersApi::pushKey(const Transfer* transfer)
{
    const QString kind = transfer->type() == TransferType::kDownload ? QStringLiteral("downloads/")
                                                                      : QStringLiteral("uploads/");
    return kind + QString::number(transfer->rowId());
}

// The registries are held by reference, so they must outlive this object, and entries the
// container adds or removes show up in the next GET.
FrontendTransfersApi::FrontendTransfersApi(TransfersContainer& container, TransfersContainerHelper* helper,
                                           Registry& downloads, Registry& uploads)
    : m_container(container),
      m_helper(helper),
      m_downloads(downloads),
      m_uploads(uploads),
      m_downloadRows(downloads),
      m_uploadRows(uploads)
{
}

void FrontendTransfersApi::clear()
{
    // A fresh PendingPost has request id -1, which postUploads() reads as no POST waiting.
    m_pendingPost = PendingPost();
    m_pendingPuts.clear();
}

void FrontendTransfersApi::forgetGoneTransfers()
{
    // The guarded pointer of the transfer on its way out reads null already.
    for (auto it = m_pendingPuts.begin(); it != m_pendingPuts.end();)
        it = it->transfer ? std::next(it) : m_pendingPuts.erase(it);
}

void FrontendTransfersApi::getDownloads(int id)
{
    // The last argument of a reply is its error flag.
    m_container.getDownloadsReadyCallbacks.fire(id, getDownloadsResponse(), false);
}

void FrontendTransfersApi::getUploads(int id)
{
    m_container.getUploadsReadyCallbacks.fire(id, getUploadsResponse(), false);
}

QVariantMap FrontendTransfersApi::getDownloadsResponse() const
{
    return QVariantMap{{QStringLiteral("downloads"), listed(m_downloads)}};
}

QVariantMap FrontendTransfersApi::getUploadsResponse() const
{
    return QVariantMap{{QStringLiteral("uploads"), listed(m_uploads)}};
}

void FrontendTransfersApi::putDownload(int id, const QStringList& parameters, const QVariantMap& body)
{
    replyToUpdate(id, applyTransferUpdate(id, parameters, body, kDownloadsKind, m_downloadRows), kDownloadsKind,
                  m_container.putDownloadReadyCallbacks);
}

void FrontendTransfersApi::putUpload(int id, const QStringList& parameters, const QVariantMap& body)
{
    replyToUpdate(id, applyTransferUpdate(id, parameters, body, kUploadsKind, m_uploadRows), kUploadsKind,
                  m_container.putUploadReadyCallbacks);
}

// Checks come before writes: an unknown number throws, and a version conflict or a refused restart
// returns with no field of the transfer set. Only then are the page's values adjusted and applied.
// The result tells replyToUpdate() whether to answer now or leave that to transferPropsChanged().
FrontendTransfersApi::TransferUpdate FrontendTransfersApi::applyTransferUpdate(int id, const QStringList& params,
                                                                               const QVariantMap& body,
                                                                               const QString& kind,
                                                                               TransferRowIndex& index)
{
    const QString number = params.value(0);
    Transfer* transfer = index.find(number);
    if (!transfer)
        unknownTransfer();
    TransferUpdate result;
    result.transfer = transfer;
    // For upload 17 the values sit under "uploads/17", and their "_" entry carries the version and
    // an optional action. A missing entry reads as version 0.
    QVariantMap update = body.value(kind + number).toMap();
    const QVariantMap record = update.value(kVersionRecord).toMap();
    // The page must have seen the latest state: if it sends version 4 while the transfer is at 5,
    // its values are dropped and it gets the current map back.
    if (record.value(QStringLiteral("version")).toLongLong() != qlonglong(transfer->version())) {
        result.outcome = UpdateOutcome::Conflict;
        return result;
    }
    // removeLocalFiles() acts as well as tests, so it runs only for a restart and only after the
    // version check; a stale page must not cost the transfer its files.
    if (record.value(QStringLiteral("action")).toString() == QLatin1String("restart")
        && !transfer->removeLocalFiles()) {
        result.outcome = UpdateOutcome::RestartRefused;
        return result;
    }
    // A waiting or paused transfer that is asked to run is queued instead while the user is
    // offline or another transfer is active. From any other status, "running" passes unchanged.
    const int status = transfer->status().id;
    const QString statusKey = QStringLiteral("status");
    if (update.value(statusKey).toString() == QLatin1String("running")
        && (status == TransferStatus::Pending || status == TransferStatus::Paused)
        && (!m_container.isUserOnline() || m_container.hasActiveTransfers()))
        update.insert(statusKey, TransferStatus::name(TransferStatus::Queued));
    // What only the engine knows of its own work with the middle tier: the page sends back its
    // last copy of the map, which may be older, and an upload taken for unregistered again would
    // never count the end of its running parts (its pause would never end).
    for (const char* own : {"transferRegistered", "filesResolved", "isS3Transfer"})
        update.remove(QLatin1String(own));
    fromXhrMap(update, transfer);
    // A second PUT before the first is answered has its values applied too, but only the first
    // request waits for the map. The entry is made after fromXhrMap(), so a change reported during
    // that call does not answer this request.
    if (m_pendingPuts.contains(transfer)) {
        result.outcome = UpdateOutcome::AlreadyPending;
    } else {
        m_pendingPuts.insert(transfer, PendingPut{transfer, id});
        result.outcome = UpdateOutcome::Pending;
    }
    return result;
}

// Pending sends nothing here. AlreadyPending gets an empty answer without an error, since the
// earlier request will carry the transfer's map.
void FrontendTransfersApi::replyToUpdate(int id, const TransferUpdate& update, const QString& kind,
                                         CallbackList<int, QVariantMap, bool>& replies)
{
    switch (update.outcome) {
    case UpdateOutcome::Pending:
        break;
    case UpdateOutcome::AlreadyPending:
        replies.fire(id, QVariantMap(), false);
        break;
    case UpdateOutcome::Conflict:
    case UpdateOutcome::RestartRefused: {
        // The current map goes along with the error, so the page can take over the present version
        // and try again.
        QVariantMap body{{kind + QString::number(update.transfer->rowId()), transferToXhrMap(update.transfer)}};
        errorReply(body, update.outcome == UpdateOutcome::Conflict
                             ? QStringLiteral("Update collision")
                             : QStringLiteral("A running transfer cannot restart: pause it first"));
        replies.fire(id, body, true);
        break;
    }
    }
}

void FrontendTransfersApi::deleteDownload(int id, const QStringList& parameters)
{
    qDebug() << "TransfersContainer::deleteDownload:" << parameters.value(0);
    deleteTransfer(id, parameters.value(0), kDownloadsKind, m_downloads, m_downloadRows,
                   m_container.deleteDownloadReadyCallbacks);
}

void FrontendTransfersApi::deleteUpload(int id, const QStringList& parameters)
{
    qDebug() << "TransfersContainer::deleteUpload:" << parameters.value(0);
    deleteTransfer(id, parameters.value(0), kUploadsKind, m_uploads, m_uploadRows,
                   m_container.deleteUploadReadyCallbacks);
}

void FrontendTransfersApi::deleteTransfer(int id, const QString& number, const QString& kind, Registry& registry,
                                          TransferRowIndex& index, CallbackList<int, QVariantMap, bool>& replies)
{
    Transfer* transfer = index.find(number);
    if (!transfer)
        unknownTransfer();
    // The key and the registry id are both read before destroy(), while the transfer is still
    // intact.
    const QString key = pushKey(transfer);
    // Out of the registry first, so a GET no longer lists a transfer that is still winding down.
    registry.remove(transfer->uniqueIDText());
    transfer->destroy();
    // The removal takes the place of a change of the transfer that still waits for the page (a
    // push queue keeps one value per key): that change would bring the row back after the answer.
    m_container.transfersPushCallbacks.fire(QVariantMap{{key, QVariant()}});
    replies.fire(id, QVariantMap{{kind + number, QVariant()}}, false);
}

void FrontendTransfersApi::errorReply(QVariantMap& body, const QString& message)
{
    // Replaces any "_error" already in the body, so further details have to be added after this
    // call.
    body.insert(QStringLiteral("_error"), QVariantMap{{QStringLiteral("message"), message}});
}

// Tries three uses for a change, in this order: the answer to a waiting PUT, a share in the
// waiting POST, and a plain push. A change that answers a PUT is not pushed as well.
void FrontendTransfersApi::transferPropsChanged(Transfer* transfer)
{
    const bool download = transfer->type() == TransferType::kDownload;
    const QString key = pushKey(transfer);
    const auto put = m_pendingPuts.find(transfer);
    if (put != m_pendingPuts.end()) {
        // The id is copied because erasing invalidates the iterator. Erasing before firing means
        // that a callback which leads back here does not answer the same request twice.
        const int requestId = put->requestId;
        m_pendingPuts.erase(put);
        (download ? m_container.putDownloadReadyCallbacks : m_container.putUploadReadyCallbacks)
            .fire(requestId, QVariantMap{{key, transferToXhrMap(transfer)}}, false);
        return;
    }
    // Only uploads are posted, so a download takes end() as "not found" and is not cast to Upload.
    const auto waiting = download ? m_pendingPost.waiting.end()
                                  : m_pendingPost.waiting.find(static_cast<const Upload*>(transfer));
    if (waiting != m_pendingPost.waiting.end()) {
        QVariantMap map = transferToXhrMap(transfer);
        // "replaces" gives the page its own key for the upload, so it can swap its provisional
        // entry for the stored one: key "new1" stored as row 17 is listed under "17" with replaces
        // "new1". The new record keeps the version and drops whatever else "_" held.
        map.insert(kVersionRecord,
                   QVariantMap{{QStringLiteral("version"), map.value(kVersionRecord).toMap().value(QStringLiteral("version"))},
                               {QStringLiteral("replaces"), waiting->key}});
        m_pendingPost.ready.insert(QString::number(transfer->rowId()), map);
        m_pendingPost.waiting.erase(waiting);
        // With three uploads waiting, the first two changes are collected here and also pushed on
        // their own below. The third empties the list and releases the joint answer.
        if (m_pendingPost.waiting.isEmpty()) {
            QVariantMap body = makePartialResponse(QStringLiteral("uploads"), m_pendingPost.ready);
            if (!m_pendingPost.refused.isEmpty())
                refusedReply(body, m_pendingPost.refused);
            // The body and id are taken out and the state reset before firing, so a POST made from
            // a callback starts a new wait.
            const int requestId = m_pendingPost.requestId;
            m_pendingPost = PendingPost();
            m_container.transfersPushCallbacks.fire(body);
            m_container.postUploadsReadyCallbacks.fire(requestId, body, false);
            return;
        }
    }
    pushChanges({transfer});
}

void FrontendTransfersApi::pushChanges(const QList<Transfer*>& transfers)
{
    QVariantMap push;
    for (Transfer* transfer : transfers) {
        // If this leaves nothing to send, no push is fired.
        if (!transfer->isPendingDestruction())
            push.insert(pushKey(transfer), transferToXhrMap(transfer));
    }
    if (!push.isEmpty())
        m_container.transfersPushCallbacks.fire(push);
}

void FrontendTransfersApi::groupFileMetadata(QVariantMap& files)
{
    // Without a helper each file gets empty metadata, and the upload goes on.
    TransfersContainerHelper* helper = m_helper;
    FileMetadataGroups::attach(files, [helper](const QString& path) {
        return helper ? helper->fileMetadata(path) : QJsonObject();
    });
}

void FrontendTransfersApi::refusedReply(QVariantMap& body, const QVariantMap& refused)
{
    QStringList lines;
    for (auto it = refused.cbegin(); it != refused.cend(); ++it)
        lines << it.value().toString();
    // The message joins the reasons in key order, one per line, for display; the map added below
    // keeps them apart by upload. errorReply() comes first because it sets "_error" anew.
    errorReply(body, lines.join(QLatin1Char('\n')));
    // value() returns a copy, so the changed map has to be put back into the body.
    QVariantMap error = body.value(QStringLiteral("_error")).toMap();
    error.insert(QStringLiteral("uploads"), refused);
    body.insert(QStringLiteral("_error"), error);
}

// Handles each posted upload on its own: a refused one is noted with its reason and skipped, and
// the others are still created. If this request owns the waiting answer, transferPropsChanged()
// replies later; otherwise the reply goes out at the end of this method.
void FrontendTransfersApi::postUploads(int id, const QVariantMap& body)
{
    // The body names every file of the send: the log keeps its start.
    qDebug().noquote() << "TransfersContainer::postUploads upload body:"
                       << LogRedaction::cut(QString::fromUtf8(QtJson::serialize(body)));
    const QString uploadsKey = QStringLiteral("uploads");
    // The uploads may come under an "uploads" key or be the body itself.
    const QVariantMap uploads = body.contains(uploadsKey) ? body.value(uploadsKey).toMap() : body;
    bool attached = false;
    bool created = false;
    QVariantMap refused;
    for (auto it = uploads.cbegin(); it != uploads.cend(); ++it) {
        // "uploads/new1" becomes "new1", the form in which refusals and "replaces" name the
        // upload.
        const QString key = QString(it.key()).remove(kUploadsKind);
        QVariantMap posted = PostedUpload::shaped(it.value().toMap(), m_container.selectedS3BucketId(),
                                                  [this](QVariantMap& files) { groupFileMetadata(files); });
        const QStringList unreadable = PostedUpload::unreadablePaths(posted);
        if (!unreadable.isEmpty()) {
            const QString message = QStringLiteral("%1 cannot be read: %2").arg(key, unreadable.join(QStringLiteral(", ")));
            qWarning().noquote() << "TransfersContainer::postUploads:" << message;
            refused.insert(key, message);
            continue;
        }
        // Nothing is kept of an upload to an id that is no person's address: no message would go.
        const QStringList nobody = PostedUpload::readRecipients(posted);
        if (!nobody.isEmpty()) {
            const QString message = QStringLiteral("%1 cannot be sent: not an address that transfers can go to: %2")
                                        .arg(key, nobody.join(QStringLiteral(", ")));
            qWarning().noquote() << "TransfersContainer::postUploads:" << message;
            refused.insert(key, message);
            continue;
        }
        // Refused before anything is registered or stored: the messaging client would refuse its
        // offer only once the files are in storage.
        LoggedInUserInterface* user = m_container.loggedInUser();
        // With no user logged in, the offer is judged with an empty sender id.
        const OfferLimit::Verdict offer = OfferLimit::judge(&m_container, posted, user ? user->jabberId() : QString());
        if (!offer.fits) {
            qWarning().noquote() << "TransfersContainer::postUploads:" << key << "refused, its offer would take at least"
                                 << offer.bytes << "bytes:" << offer.refusal;
            refused.insert(key, offer.refusal);
            continue;
        }
        auto* upload = new Upload(&m_container);
        m_container.connectTransfer(upload);
        // Asked anew for each upload rather than once per request. The status has to go into the
        // map before the map is copied to the upload.
        if (m_container.hasActiveTransfers())
            posted.insert(QStringLiteral("status"), TransferStatus::name(TransferStatus::Queued));
        QtJson::qvariant2qobject(posted, upload);
        // Applied after the posted values, so the destination's properties win where both set the
        // same one.
        QtJson::qvariant2qobject(PostedUpload::destinationProperties(posted), upload);
        upload->startChecksums();
        created = true;
        m_pendingPost.waiting.insert(upload, WaitingUpload{upload, key});
        // The first request to create an upload owns the wait. If request 7 is waiting and request
        // 8 adds an upload, the id stays 7: the new upload joins the answer to 7, and 8 is
        // answered at once with an empty list.
        if (m_pendingPost.requestId == -1)
            m_pendingPost.requestId = id;
        attached = attached || m_pendingPost.requestId == id;
    }
    if (attached) {
        // Refusals travel with the delayed answer, so the page learns of created and refused
        // uploads together.
        for (auto it = refused.cbegin(); it != refused.cend(); ++it)
            m_pendingPost.refused.insert(it.key(), it.value());
        return;
    }
    QVariantMap answer = makePartialResponse(uploadsKey, QVariantMap());
    if (!refused.isEmpty())
        refusedReply(answer, refused);
    // Nothing of this request was taken: the page sees an error status.
    m_container.postUploadsReadyCallbacks.fire(id, answer, !refused.isEmpty() && !created);
}
