/*
 * Looks at intervals for incoming transfers that the container has no download for, and hands them
 * over as download requests. A run lists recent transfers, asks for the details of those that pass
 * the filter, and ends when the last answer is in. If nothing failed, the start time of the run is
 * stored per user as the mark from which the next run's window is worked out. start() and stop()
 * change m_generation, so answers to requests made before them are ignored.
 */
#include "Xhr/Transfers/IncomingTransfersReconciler.h"

#include "Networking/MTServices/MTServices.h"
#include "Xhr/Transfers/TransfersContainer.h"
#include "Networking/XMPP/JabberID.h"

#include <QDateTime>
#include <QDebug>
#include <QSet>
#include <QSettings>

namespace {
const int tickMs = 15000;
const int firstRunMs = 5000;
// A run without an end after this time no longer blocks the next one.
const qint64 staleRunMs = 60000;
const qint64 firstWindowMs = 3600000;  // one hour
// The window reaches back this far before the mark, so neighbouring runs overlap.
const qint64 markSlackMs = 600000;     // ten minutes
const qint64 longestWindowMs = 604800000; // seven days
const int listedTransfers = 50;

bool isK7Sender(const QString& sender)
{
    // Case-sensitive, so it expects the lower-case text that senderOf() returns.
    return sender.startsWith(QLatin1String("library")) || sender.startsWith(QLatin1String("projects"));
}
} // namespace

IncomingTransfersReconciler::IncomingTransfersReconciler(MTServices* services, TransfersContainer* container,
                                                         QObject* parent)
    : QObject(parent), m_services(services), m_container(container)
{
    // Only prepared here; the timer runs between start() and stop().
    m_timer.setInterval(tickMs);
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &IncomingTransfersReconciler::reconcile);
}

void IncomingTransfersReconciler::start(QString userJabberId)
{
    // Set first, because settingsKey() without an argument reads it.
    m_user = userJabberId;
    // The mark of earlier versions, kept under the id they wrote for the user, is hers.
    const QString earlierKey = settingsKey(oldFormJabberID(userJabberId));
    QSettings settings;
    // Moved only when the new key has no value yet, so a newer mark is not overwritten. When both
    // forms of the id give the same key there is nothing to move, and removing it would lose the
    // mark.
    if (earlierKey != settingsKey() && !settings.contains(settingsKey()) && settings.contains(earlierKey)) {
        settings.setValue(settingsKey(), settings.value(earlierKey));
        settings.remove(earlierKey);
    }
    ++m_generation;
    m_active = true;
    m_inFlight = false;
    m_timer.start();
    const int generation = m_generation;
    // The first run comes after five seconds instead of a full interval. The captured generation
    // keeps it from running after a stop() or another start() in the meantime.
    QTimer::singleShot(firstRunMs, this, [this, generation] {
        if (generation == m_generation)
            reconcile();
    });
}

void IncomingTransfersReconciler::stop()
{
    // Requests under way are not cancelled; the new number makes their callbacks do nothing.
    ++m_generation;
    m_active = false;
    m_inFlight = false;
    m_timer.stop();
}

void IncomingTransfersReconciler::reconcile()
{
    if (!m_active || !m_services)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The timer ticks every 15 seconds, so a slow run is passed over at several ticks and given up
    // once it is 60 seconds old.
    if (m_inFlight && now - m_runStart < staleRunMs)
        return;
    m_inFlight = true;
    m_allOk = true;
    m_pending = 0;
    // The start of the run, not its end, becomes the mark, so a transfer that begins during the
    // run is still inside the next window.
    m_runStart = now;
    IncomingTransfersRequest* request = m_services->createIncomingTransfersRequest(listedTransfers);
    const int generation = m_generation;
    // Connected before start(), so the answer cannot come too early to be heard.
    connect(request, &IncomingTransfersRequest::finished, this, [this, generation](bool ok, QVariantList transfers) {
        if (generation == m_generation)
            incomingTransfersListed(ok, transfers);
    });
    request->start();
}

// With a mark of 5 minutes ago the window starts 15 minutes ago; with one of ten days ago it
// starts seven days ago. No mark means one hour.
qint64 IncomingTransfersReconciler::windowStart(qint64 now, qint64 mark)
{
    if (mark <= 0)
        return now - firstWindowMs;
    return std::max(mark - markSlackMs, now - longestWindowMs);
}

void IncomingTransfersReconciler::incomingTransfersListed(bool ok, QVariantList transfers)
{
    if (!ok) {
        qDebug() << "IncomingTransfersReconciler: listing incoming transfers failed";
        // The mark stays where it was, so the next tick tries again and loses nothing of the
        // window.
        m_inFlight = false;
        m_allOk = false;
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A user without a stored mark gets 0, which windowStart() takes as a first run.
    const qint64 mark = QSettings().value(settingsKey()).toLongLong();
    const qint64 earliest = windowStart(now, mark);
    const int generation = m_generation;
    for (const QVariant& entry : transfers) {
        const QVariantMap record = entry.toMap();
        const QString id = record.value(QStringLiteral("id")).toString();
        const int files = record.value(QStringLiteral("filesInTransfer")).toInt();
        const qint64 started = record.value(QStringLiteral("senderInfo")).toMap().value(QStringLiteral("started")).toLongLong();
        // A record without a start time reads as 0, lies before the window and is skipped.
        // Transfers the receiver has finished or refused are left alone, as are those already in
        // the container.
        if (id.isEmpty() || files <= 0 || started < earliest || !isK7Sender(senderOf(record))
            || isFinalReceiverStatus(record) || !m_container || m_container->hasDownload(id))
            continue;
        // Counted before the request starts, so that its answer finds itself in the count.
        ++m_pending;
        TransferDetailsRequest* request = m_services->createTransferDetailsRequest(id, files);
        connect(request, &TransferDetailsRequest::finished, this, [this, generation](bool ok, QVariantMap transfer) {
            if (generation == m_generation)
                transferDetailsReceived(ok, transfer);
        });
        request->start();
    }
    // No details were asked for, so no answer will come to end the run.
    if (m_pending == 0)
        endRun();
}

void IncomingTransfersReconciler::transferDetailsReceived(bool ok, QVariantMap transfer)
{
    if (m_pending > 0)
        --m_pending;
    if (ok) {
        const QVariantMap request = downloadRequestFromRecord(transfer);
        const QString id = request.value(QStringLiteral("uniqueID")).toString();
        // Checked again, because the download may have arrived by another way since the listing. A
        // record without files is passed over and does not count as a failure.
        if (!request.value(QStringLiteral("files")).toMap().isEmpty() && m_container && !m_container->hasDownload(id)) {
            qDebug() << "IncomingTransfersReconciler: picked up missed download request" << id
                     << request.value(QStringLiteral("name")).toString();
            m_container->downloadRequestAvailable(request);
        }
    } else {
        // One failure keeps the old mark for the whole run. The next run goes over the window
        // again, and hasDownload() filters out what was already picked up.
        m_allOk = false;
    }
    if (m_pending == 0)
        endRun();
}

void IncomingTransfersReconciler::endRun()
{
    m_inFlight = false;
    // After a failure the run ends without a new mark, and the next tick can start another.
    if (m_allOk)
        QSettings().setValue(settingsKey(), m_runStart);
}

QString IncomingTransfersReconciler::settingsKey(const QString& userJabberId)
{
    QString user = userJabberId;
    // QSettings treats slashes in a key as separators, so "a/b" becomes "a_b" and the id stays one
    // level.
    user.replace(QLatin1Char('\\'), QLatin1Char('_')).replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("incomingTransfersReconciledAt/") + user;
}

QString IncomingTransfersReconciler::settingsKey() const
{
    return settingsKey(m_user);
}

QString IncomingTransfersReconciler::senderOf(const QVariantMap& record)
{
    const QVariant from = record.value(QStringLiteral("from"));
    // The sender comes either as a map with an "id" or as plain text.
    const QString sender = from.type() == QVariant::Map ? from.toMap().value(QStringLiteral("id")).toString()
                                                        : from.toString();
    return sender.toLower();
}

bool IncomingTransfersReconciler::isFinalReceiverStatus(const QVariantMap& record)
{
    // Compared exactly, in both spellings of complete. A record without a receiver status is not
    // final and stays a candidate.
    static const QSet<QString> finalStatuses{QStringLiteral("complete"), QStringLiteral("completed"),
                                             QStringLiteral("canceled"), QStringLiteral("rejected"),
                                             QStringLiteral("failed")};
    return finalStatuses.contains(
        record.value(QStringLiteral("receiverInfo")).toMap().value(QStringLiteral("status")).toString());
}

QVariantMap IncomingTransfersReconciler::downloadRequestFromRecord(const QVariantMap& record)
{
    QVariantMap files;
    const QVariantList list = record.value(QStringLiteral("files")).toList();
    for (int i = 0; i < list.size(); ++i) {
        const QVariantMap element = list.at(i).toMap();
        QString key = element.value(QStringLiteral("url")).toString();
        // Files without a URL are keyed by their position, or they would all overwrite one another
        // under the empty key.
        if (key.isEmpty())
            key = QString::number(i);
        const QString fileName = element.value(QStringLiteral("fileName")).toString();
        const qlonglong totalBytes = element.value(QStringLiteral("totalBytes")).toLongLong();
        // The remote progress equals the total, so each file counts as fully sent.
        files.insert(key, QVariantMap{
                              {QStringLiteral("fileName"), fileName},
                              {QStringLiteral("totalBytes"), totalBytes},
                              {QStringLiteral("relativePath"), element.value(QStringLiteral("relativePath")).toString()},
                              {QStringLiteral("fileId"), element.value(QStringLiteral("fileId"))},
                              {QStringLiteral("elementId"), element.value(QStringLiteral("elementId"))},
                              {QStringLiteral("agencyId"), element.value(QStringLiteral("agencyId"))},
                              {QStringLiteral("url"), key},
                              {QStringLiteral("remoteInfo"),
                               QVariantMap{{QStringLiteral("remoteProgress"), QVariantMap{{fileName, totalBytes}}}}},
                          });
    }
    const QString sender = senderOf(record);
    // The result has a "type" but no "remoteInfo" at the top level, which is the form
    // IncomingDownloadRequest::prepared() completes. Any sender that does not start with "library"
    // is given the type "projects". The "sender" is one fixed account, not the one named in the
    // record.
    return QVariantMap{
        {QStringLiteral("description"), QStringLiteral("Files from Kelbox")},
        {QStringLiteral("errorString"), QString()},
        {QStringLiteral("name"), record.value(QStringLiteral("name"))},
        {QStringLiteral("type"), sender.startsWith(QLatin1String("library")) ? QStringLiteral("library")
                                                                              : QStringLiteral("projects")},
        {QStringLiteral("sender"), userID2JabberID(KELBOX_USERID)},
        {QStringLiteral("started"),
         record.value(QStringLiteral("senderInfo")).toMap().value(QStringLiteral("started")).toLongLong()},
        {QStringLiteral("status"), QStringLiteral("pending")},
        {QStringLiteral("files"), files},
        {QStringLiteral("uniqueID"), record.value(QStringLiteral("id"))},
    };
}
