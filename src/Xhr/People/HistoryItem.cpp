/*
 * Keeps one chat message and the reason its delivery failed.
 */
#include "Xhr/People/HistoryItem.h"

HistoryItem::HistoryItem(bool isIncoming, const QString& text, const QString& notDeliveredReason)
    : m_isIncoming(isIncoming)
    , m_text(text)
    , m_notDeliveredReason(notDeliveredReason)
{
}

void HistoryItem::markNotDelivered(const QString& reason)
{
    // An empty reason would leave isNotDelivered() false.
    m_notDeliveredReason = reason;
    incrementVersion();
}
