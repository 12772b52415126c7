#include "Xhr/People/HistoryItem.h"

HistoryItem::HistoryItem(bool isIncoming, const QString& text)
    : m_isIncoming(isIncoming)
    , m_text(text)
{
}
