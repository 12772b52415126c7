/*
 * Keeps the end report in memory as a map and passes it through MapColumn as a byte array when the
 * reportColumn property is read or written.
 */
#include "Xhr/Transfers/OwedEndReport.h"

#include "Xhr/Store/MapColumn.h"

OwedEndReport::OwedEndReport(QObject* parent)
    : HVDjangoModelProxy(parent)
{
}

OwedEndReport::~OwedEndReport()
{
    beforeDestroy(this);
}

QString OwedEndReport::status() const
{
    return m_report.value(QStringLiteral("remoteStatus")).toString();
}

QByteArray OwedEndReport::reportColumn() const
{
    return MapColumn::encode(m_report);
}

void OwedEndReport::setReportColumn(const QByteArray& value)
{
    m_report = MapColumn::decode(value);
}
