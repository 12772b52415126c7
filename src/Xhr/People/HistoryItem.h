#pragma once

#include "Xhr/PageMaps/XhrObject.h"
#include "utils/shipworks_global.h"

#include <QSharedPointer>
#include <QString>

// One chat message of a contact's history as the page reads it. Never edited: its version stays 0.
class SHIPWORKS_AUTOTEST_EXPORT HistoryItem : public XhrObject {
    Q_OBJECT
    Q_PROPERTY(bool isIncoming READ isIncoming)
    Q_PROPERTY(QString text READ text)

public:
    HistoryItem(bool isIncoming, const QString& text);

    bool isIncoming() const { return m_isIncoming; }
    QString text() const { return m_text; }

private:
    bool m_isIncoming;
    QString m_text;
};

using HistoryItemPtr = QSharedPointer<HistoryItem>;
