#pragma once

#include "Xhr/PageMaps/XhrObject.h"
#include "utils/shipworks_global.h"

#include <QSharedPointer>
#include <QString>

// One chat message of a contact's history as the page reads it. Its only change is a sent text
// that the messaging server returned: it is then marked not delivered, with the reason, and its
// version rises.
class SHIPWORKS_AUTOTEST_EXPORT HistoryItem : public XhrObject {
    Q_OBJECT
    Q_PROPERTY(bool isIncoming READ isIncoming)
    Q_PROPERTY(QString text READ text)

public:
    HistoryItem(bool isIncoming, const QString& text, const QString& notDeliveredReason = QString());

    bool isIncoming() const { return m_isIncoming; }
    QString text() const { return m_text; }
    bool isNotDelivered() const { return !m_notDeliveredReason.isEmpty(); }
    // Why the text did not reach its recipient, in words; empty while nothing says so.
    QString notDeliveredReason() const { return m_notDeliveredReason; }
    void markNotDelivered(const QString& reason);

private:
    bool m_isIncoming;
    QString m_text;
    QString m_notDeliveredReason;
};

using HistoryItemPtr = QSharedPointer<HistoryItem>;
