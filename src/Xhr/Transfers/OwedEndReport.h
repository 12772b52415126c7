#pragma once

#include "Xhr/Store/HVDjangoModelProxy.h"

#include <QString>
#include <QVariantMap>

// The end of a transfer that its peer is still to hear of (table owedendreport): of a deleted
// upload, to each recipient, and of a download cancelled, deleted or failed on its own side, to
// its sender. The transfer's row may be gone, and a finished one reports nothing by itself, so
// the report it made at its end is kept here, written at once, until the messaging server has
// taken it. Each start sends what is owed again.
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
    // The side the end goes to: the upload's recipient, or the download's sender.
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
