#pragma once

#include "Networking/NetTests/HTTPProbeTest.h"

// Does the XMPP server's BOSH endpoint answer: a GET of its session-creation body must be
// answered 200 with a body that begins with "_BOSH_".
class SHIPWORKS_AUTOTEST_EXPORT XMPPBOSHTest : public HTTPProbeTest {
    Q_OBJECT
public:
    XMPPBOSHTest(const QString& name, const QString& host);

    void start() override;

protected:
    void replyFinished(QNetworkReply* reply) override;

private:
    QString m_host;
};
