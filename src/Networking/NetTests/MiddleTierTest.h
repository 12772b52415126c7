#pragma once

#include "Networking/NetTests/HTTPProbeTest.h"

#include <QList>

class QSslError;

// Does the middle tier answer: a GET of the URL without a network error.
class SHIPWORKS_AUTOTEST_EXPORT MiddleTierTest : public HTTPProbeTest {
    Q_OBJECT
public:
    MiddleTierTest(const QString& name, const QString& url);

    void start() override;

private:
    // Logged, never ignored: the exchange then fails.
    static void logSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

    QString m_url;
};
