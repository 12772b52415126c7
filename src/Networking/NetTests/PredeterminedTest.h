#pragma once

#include "Networking/NetTests/NetworkTest.h"

class QTimer;

// A test whose answer is known beforehand; it still reports from the event loop, never inside
// start, like every other test.
class SHIPWORKS_AUTOTEST_EXPORT PredeterminedTest : public NetworkTest {
    Q_OBJECT
public:
    PredeterminedTest(const QString& name, bool result);

    void start() override;
    // Stops the pending answer and deletes the test later; no report.
    void abort() override;

private:
    const bool m_result;
    QTimer* m_timer = nullptr;
};
