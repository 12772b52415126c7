#pragma once

#include "Networking/NetTests/NetworkTest.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// A network test decided by one HTTP exchange on a network access manager of its own.
class SHIPWORKS_AUTOTEST_EXPORT HTTPProbeTest : public NetworkTest {
    Q_OBJECT
public:
    // An exchange still running is aborted without reaching the test.
    ~HTTPProbeTest() override;

    // Aborts a running exchange, whose end then reports as usual, and schedules the deletion.
    void abort() override;

protected:
    explicit HTTPProbeTest(const QString& name);

    bool hasManager() const { return m_manager != nullptr; }
    // Made on first use.
    QNetworkAccessManager* manager();
    void get(const QNetworkRequest& request);
    // The exchange has ended; the reply is deleted later. Here: "ok" when the reply has no
    // error, else its error text is logged and "error" reported.
    virtual void replyFinished(QNetworkReply* reply);

private:
    void takeReply();

    QNetworkAccessManager* m_manager = nullptr;
    QPointer<QNetworkReply> m_reply;
};
