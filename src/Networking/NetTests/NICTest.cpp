/*
 * Asks Qt's configuration manager for an update and reports the online state when that completes.
 * The manager is made in start(), so its presence also turns a second start() away.
 */
#include "Networking/NetTests/NICTest.h"

#include <QNetworkConfigurationManager>

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

NICTest::NICTest(const QString& name) : NetworkTest(name) {}

void NICTest::start()
{
    if (m_manager)
        return;
    NetworkTest::start();
    m_manager = new QNetworkConfigurationManager(this);
    connect(m_manager, &QNetworkConfigurationManager::updateCompleted, this, &NICTest::configurationsUpdated);
    m_manager->updateConfigurations();
}

void NICTest::abort()
{
    if (m_manager)
        m_manager->disconnect(this);
    deleteLater();
}

void NICTest::configurationsUpdated()
{
    emitFinished(m_manager->isOnline());
}

QT_WARNING_POP
