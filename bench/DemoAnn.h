#pragma once

#include "BrowserStand.h"
#include "DemoServices.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"

#include <memory>

// The demo's first user, ann, in the real program against the demo's services (scripts/run
// --services), whose messaging certificate this process trusts; she signs in automatically.
class DemoAnn {
public:
    // Starts the services under the folder; false with errorString() when they do not run.
    bool prepare(const QString& runFolder)
    {
        if (!m_services.start(runFolder)) {
            m_error = m_services.errorString();
            return false;
        }
        if (!PrivateTrustStore::trust({m_services.caPem()}, &m_error))
            return false;
        m_ann = std::make_unique<ProgramUser>(m_stand, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password"));
        m_ann->setEngineConfig(m_services.engineConfig());
        return true;
    }
    // Starts her program and waits for the main screen's state.
    bool start()
    {
        if (m_ann->startSignedIn())
            return true;
        m_error = QStringLiteral("the program did not sign in: ") + m_ann->errorString();
        return false;
    }
    ProgramUser& user() { return *m_ann; }
    void stop()
    {
        if (m_ann && m_ann->isRunning())
            m_ann->quit();
        m_services.stop();
    }
    QString errorString() const { return m_error; }

private:
    DemoServices m_services;
    BrowserStand m_stand;
    std::unique_ptr<ProgramUser> m_ann;
    QString m_error;
};
