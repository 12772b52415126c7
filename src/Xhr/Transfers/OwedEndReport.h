#pragma once

#include "Xhr/Store/HVDjangoModelProxy.h"

#include <QString>
#include <QVariantMap>

// The end of a deleted upload that one of its recipients is still to hear of (table
// owedendreport): the upload's row is gone, so the report it made at its end is kept here,
// written at once, until the messaging server has taken it. Each start sends what is owed again.
class SHIPWORKS_AUTOTEST_EXPORT OwedEndReport : public HVDjangoModelProxy {
    Q_OBJECT
    Q_PROPERTY(QString transferId READ transferId WRITE setTransferId)
    Q_PROPERTY(QString recipient READ recipient WRITE setRecipient)
    Q_PROPERTY(QByteArray reportColumn READ reportColumn WRITE setReportColumn)
    Q_CLASSINFO("reportColumn", "db_column=report")

public:
    Q_INVOKABLE explicit OwedEndReport(QObject* parent = nullptr);
    ~OwedEndReport() override;

    QString transferId() const { return m_transferId; }
    void setTransferId(const QString& id) { m_transferId = id; }
    QString recipient() const { return m_recipient; }
    void setRecipient(const QString& recipient) { m_recipient = recipient; }
    QVariantMap report() const { return m_report; }
    void setReport(const QVariantMap& report) { m_report = report; }
    // The status the report ends with, as its "remoteStatus" names it.
    QString status() const;
    QByteArray reportColumn() const;
    void setReportColumn(const QByteArray& value);

private:
    QString m_transferId;
    QString m_recipient;
    QVariantMap m_report;
};
