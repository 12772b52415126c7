#pragma once

#include "utils/shipworks_global.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QVariantMap>

// The network tests' category; its lines do not reach the log files.
SHIPWORKS_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcNetCheck)

// One diagnostic of the page: started once, runs asynchronously and reports one result map
// through finished(), after which it deletes itself. Made without a parent; the page holds it
// until it reports. Lives in the GUI thread.
class SHIPWORKS_EXPORT NetworkTest : public QObject {
    Q_OBJECT
public:
    ~NetworkTest() override;

    QString name() const { return m_name; }

    // A test's own start returns at once when it has been started before, then calls this.
    Q_INVOKABLE virtual void start();
    Q_INVOKABLE virtual void abort() = 0;

signals:
    void finished(QString i_testName, QVariantMap i_report);
    void progress(QString i_testName, QVariantMap i_report);

protected:
    explicit NetworkTest(const QString& name);

    // The first report wins: it is logged and emitted and the test is deleted later; later
    // reports are dropped.
    void emitFinished(const QVariantMap& report);
    // {"result": result}
    void emitFinished(const QString& result);
    // {"result": "ok"} or {"result": "error"}
    void emitFinished(bool ok);
    // A text literal is a result text, not a yes/no answer.
    void emitFinished(const char* result) { emitFinished(QString::fromUtf8(result)); }
    void emitProgress(const QVariantMap& report);

private:
    const QString m_name;
    bool m_finished = false;
};
