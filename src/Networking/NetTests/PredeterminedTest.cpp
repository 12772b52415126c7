/*
 * Reports a fixed result through a single-shot timer of one millisecond. The timer is a child of
 * the test and also marks it as started, so a second start() does nothing.
 */
#include "Networking/NetTests/PredeterminedTest.h"

#include <QTimer>

PredeterminedTest::PredeterminedTest(const QString& name, bool result) : NetworkTest(name), m_result(result) {}

void PredeterminedTest::start()
{
    if (m_timer)
        return;
    NetworkTest::start();
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] { emitFinished(m_result); });
    m_timer->start(1);
}

void PredeterminedTest::abort()
{
    if (m_timer)
        m_timer->stop();
    deleteLater();
}
