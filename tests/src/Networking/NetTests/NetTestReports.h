#pragma once

#include "Networking/NetTests/NetworkTest.h"

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <QtTest>

// What one network test reported, and whether each report reached the test's own thread.
class NetTestReports {
public:
    explicit NetTestReports(NetworkTest* test) : m_test(test)
    {
        QObject::connect(test, &NetworkTest::finished, &m_context,
                         [this](const QString& i_testName, const QVariantMap& i_report) {
                             names << i_testName;
                             reports << i_report;
                             if (QThread::currentThread() != QCoreApplication::instance()->thread())
                                 ++offThread;
                         });
    }

    bool waitForReport(int timeoutMs)
    {
        return QTest::qWaitFor([this] { return !reports.isEmpty(); }, timeoutMs);
    }

    // A reported or aborted test deletes itself.
    bool waitDeleted(int timeoutMs)
    {
        return QTest::qWaitFor([this] { return m_test.isNull(); }, timeoutMs);
    }

    // The reports of a test that reported once, with "result" alone.
    static QList<QVariantMap> resultOnly(const QString& result)
    {
        return {QVariantMap{{QStringLiteral("result"), result}}};
    }

    NetworkTest* test() const { return m_test; }
    QVariantMap report() const { return reports.value(0); }

    QStringList names;
    QList<QVariantMap> reports;
    int offThread = 0;

private:
    QObject m_context;
    QPointer<NetworkTest> m_test;
};
