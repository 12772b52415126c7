#include "Xhr/PageApi/TransferRowIndex.h"

#include "Xhr/Transfers/Transfer.h"

TransferRowIndex::TransferRowIndex(const Registry& registry) : m_registry(registry)
{
}

Transfer* TransferRowIndex::find(const QString& number)
{
    bool ok = false;
    const int row = number.toInt(&ok);
    if (!ok || QString::number(row) != number)
        return nullptr;
    Transfer* transfer = m_byRow.value(row);
    if (answers(transfer, row))
        return transfer;
    rebuild();
    return m_byRow.value(row);
}

bool TransferRowIndex::answers(const Transfer* transfer, int row) const
{
    // A transfer removed from the registry may live on a while (a canceled one ends first).
    return transfer && transfer->rowId() == row && m_registry.value(transfer->uniqueIDText()) == transfer;
}

void TransferRowIndex::rebuild()
{
    m_byRow.clear();
    m_byRow.reserve(m_registry.size());
    for (const QPointer<Transfer>& transfer : m_registry) {
        // Of two with one row id (neither saved yet), the first the registry lists, as a walk finds.
        if (transfer && !m_byRow.contains(transfer->rowId()))
            m_byRow.insert(transfer->rowId(), transfer);
    }
}
