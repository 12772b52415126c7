#include "bridge/ContactEvents.h"

#include <limits>

ContactEvents::ContactEvents(QObject* parent) : XhrObject(parent)
{
}

void ContactEvents::setChatEventsCounter(int value)
{
    m_chatEventsCounter = value < 0 ? 0 : value;
}

void ContactEvents::setTransfersEventsCounter(int value)
{
    m_transfersEventsCounter = value < 0 ? 0 : value;
}

int ContactEvents::incremented(int counter)
{
    return counter == std::numeric_limits<int>::max() ? 0 : counter + 1;
}
