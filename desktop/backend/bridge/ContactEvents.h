#pragma once

#include "Xhr/PageMaps/XhrObject.h"

// The unread chat messages and waiting incoming transfers of one contact, as the page's badges
// show them. A counter is never below 0.
class ContactEvents : public XhrObject {
    Q_OBJECT
    Q_PROPERTY(int chatEventsCounter READ chatEventsCounter WRITE setChatEventsCounter)
    Q_PROPERTY(int transfersEventsCounter READ transfersEventsCounter WRITE setTransfersEventsCounter)

public:
    explicit ContactEvents(QObject* parent = nullptr);

    int chatEventsCounter() const { return m_chatEventsCounter; }
    void setChatEventsCounter(int value);
    int transfersEventsCounter() const { return m_transfersEventsCounter; }
    void setTransfersEventsCounter(int value);

    // Adds one; past the largest int the counter starts again at 0.
    static int incremented(int counter);

private:
    int m_chatEventsCounter = 0;
    int m_transfersEventsCounter = 0;
};
