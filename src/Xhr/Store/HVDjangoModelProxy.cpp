/*
 * Gathers record changes so that many of them cost one transaction. saveLater puts a record into a
 * shared pending set and starts a single-shot timer, whose timeout runs saveAll. That takes the
 * set over, inserts records without a row, updates the others through RowUpdate, and puts failures
 * back for another round. save and remove act at once, taking the record out of the set first. A
 * record marked as removed is refused by saveLater and save and passed over by saveAll.
 */
#include "Xhr/Store/HVDjangoModelProxy.h"

#include "Xhr/Store/RowUpdate.h"

#include <QDebug>
#include <QDjango.h>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTimer>

#include <map>
#include <memory>

namespace {

// Ordered by identity; the guard tells whether the record still exists.
std::map<const HVDjangoModelProxy*, QPointer<HVDjangoModelProxy>>& pendingSet()
{
    static std::map<const HVDjangoModelProxy*, QPointer<HVDjangoModelProxy>> set;
    return set;
}

QTimer* batchTimer = nullptr;

void scheduleBatch()
{
    // A running timer is not restarted, so the delay counts from the first change: changes at 0 ms
    // and 1500 ms are both due at 2000 ms.
    if (batchTimer)
        return;
    batchTimer = new QTimer;
    batchTimer->setSingleShot(true);
    QObject::connect(batchTimer, &QTimer::timeout, [] { HVDjangoModelProxy::saveAll(); });
    batchTimer->start(HVDjangoModelProxy::BatchDelayMSecs);
}

void dropBatchTimer()
{
    if (!batchTimer)
        return;
    batchTimer->stop();
    // Called from the timer's own timeout as well.
    batchTimer->deleteLater();
    // Reset at once, although the timer itself is deleted later, so that scheduleBatch() can start
    // a new one straight away.
    batchTimer = nullptr;
}

} // namespace

HVDjangoModelProxy::HVDjangoModelProxy(QObject* parent)
    : QDjangoModel(parent)
{
}

void HVDjangoModelProxy::saveLater(HVDjangoModelProxy* model)
{
    if (!model || model->m_rowRemoved)
        return;
    // Keyed by the record's address, so several changes of one record before the batch lead to a
    // single write of its latest values.
    pendingSet()[model] = model;
    scheduleBatch();
}

bool HVDjangoModelProxy::saveAll()
{
    dropBatchTimer();
    auto& set = pendingSet();
    if (set.empty())
        return true;

    std::map<const HVDjangoModelProxy*, QPointer<HVDjangoModelProxy>> batch;
    // The loop below runs over its own map, while a saveLater() called during the writes goes into
    // the emptied set and is not lost.
    batch.swap(set);
    QSqlDatabase db = QDjango::database();
    // If no transaction can be started, the writes still run, and the commit below is skipped.
    const bool inTransaction = db.transaction();
    std::map<const HVDjangoModelProxy*, QPointer<HVDjangoModelProxy>> failed;
    std::map<std::pair<const QMetaObject*, QString>, std::unique_ptr<RowUpdate>> updates;
    for (auto& entry : batch) {
        HVDjangoModelProxy* model = entry.second.data();
        // The guard is null when the record was destroyed while it waited.
        if (!model || model->m_rowRemoved)
            continue;
        if (!model->hasRow()) {
            if (!model->QDjangoModel::save()) {
                qWarning() << "HVDjangoModelProxy::saveAll: saving a" << model->metaObject()->className()
                           << "failed:" << db.lastError().text();
                failed.insert(entry);
            }
            continue;
        }
        const QStringList skipped = model->columnsLeftInHistory();
        // Records of the same class that skip the same columns share one RowUpdate: fifty changed
        // records of one class with nothing skipped need just one.
        std::unique_ptr<RowUpdate>& update = updates[{model->metaObject(), skipped.join(QLatin1Char(','))}];
        if (!update)
            update = std::make_unique<RowUpdate>(model->metaObject(), skipped);
        switch (update->write(model)) {
        case RowUpdate::Written:
            break;
        case RowUpdate::RowGone:
            // Deleted behind the record's back: it is not brought back.
            qWarning() << "HVDjangoModelProxy::saveAll: the row of a" << model->metaObject()->className()
                       << "is gone; not written again";
            model->m_rowRemoved = true;
            break;
        case RowUpdate::Failed:
            qWarning() << "HVDjangoModelProxy::saveAll: saving a" << model->metaObject()->className()
                       << "failed:" << update->errorText();
            failed.insert(entry);
            break;
        }
    }
    if (inTransaction && !db.commit()) {
        qWarning() << "HVDjangoModelProxy::saveAll: commit failed, the batch stays pending:" << db.lastError().text();
        db.rollback();
        // After the rollback nothing of the batch is stored, so the whole batch replaces the list
        // of single failures.
        failed.swap(batch);
    }
    // Records changed again while the batch ran are already back in the set.
    for (auto& entry : failed) {
        // insert() leaves an entry that is already there as it is; destroyed and removed records
        // drop out here.
        if (entry.second && !entry.second->m_rowRemoved)
            set.insert(entry);
    }
    if (!set.empty())
        scheduleBatch();
    return failed.empty();
}

bool HVDjangoModelProxy::save(HVDjangoModelProxy* model)
{
    if (!model)
        return false;
    // Unlike in saveAll(), a failure below does not put the record back; the caller learns of it
    // only from the result.
    pendingSet().erase(model);
    if (model->m_rowRemoved)
        return false;
    if (model->hasRow()) {
        RowUpdate update(model->metaObject(), model->columnsLeftInHistory());
        const RowUpdate::Result result = update.write(model);
        if (result == RowUpdate::Written)
            return true;
        if (result == RowUpdate::RowGone) {
            // Deleted behind the record's back: it is not brought back.
            qWarning() << "HVDjangoModelProxy::save: the row of a" << model->metaObject()->className() << "is gone";
            model->m_rowRemoved = true;
            return false;
        }
        qWarning() << "HVDjangoModelProxy::save failed:" << update.errorText();
        return false;
    }
    if (model->QDjangoModel::save())
        return true;
    qWarning() << "HVDjangoModelProxy::save failed:" << QDjango::database().lastError().text();
    return false;
}

bool HVDjangoModelProxy::remove(HVDjangoModelProxy* model)
{
    if (!model)
        return false;
    pendingSet().erase(model);
    // Set before the delete and kept whatever its result, so later saves refuse the record.
    model->m_rowRemoved = true;
    return model->QDjangoModel::remove();
}

void HVDjangoModelProxy::beforeDestroy(HVDjangoModelProxy* model)
{
    // Writes the whole pending batch, not just this record.
    if (isPending(model))
        saveAll();
    // A record whose save failed must not stay behind as a dangling entry.
    pendingSet().erase(model);
}

void HVDjangoModelProxy::cancelSaveLater(HVDjangoModelProxy* model)
{
    pendingSet().erase(model);
}

bool HVDjangoModelProxy::isPending(const HVDjangoModelProxy* model)
{
    return pendingSet().count(model) > 0;
}

int HVDjangoModelProxy::pendingCount()
{
    return static_cast<int>(pendingSet().size());
}

void HVDjangoModelProxy::markRowRemoved()
{
    // Both steps are needed: the flag refuses later saves, and the erase drops a change already
    // waiting.
    m_rowRemoved = true;
    pendingSet().erase(this);
}
