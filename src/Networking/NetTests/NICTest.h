#pragma once

#include "Networking/NetTests/NetworkTest.h"

#include <QPointer>

// Bearer management is deprecated in Qt 5.15, yet it is the one place that tells whether any
// network interface is online.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
class QNetworkConfigurationManager;

// Is a network interface online: "ok" or "error" once the configurations have been updated.
class SHIPWORKS_AUTOTEST_EXPORT NICTest : public NetworkTest {
    Q_OBJECT
public:
    explicit NICTest(const QString& name);

    void start() override;
    // No report: the manager's answer no longer reaches the test.
    void abort() override;

private:
    void configurationsUpdated();

    QPointer<QNetworkConfigurationManager> m_manager;
};
QT_WARNING_POP
