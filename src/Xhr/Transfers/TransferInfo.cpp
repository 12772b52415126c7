/*
 * Stamps a new transfer with the current time in milliseconds since the epoch, and converts the
 * form data map to and from the bytes stored in its column.
 */
#include "Xhr/Transfers/TransferInfo.h"

#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Store/MapColumn.h"

#include <QDateTime>

TransferInfo::TransferInfo(QObject* parent)
    : XhrDjangoModel(parent), m_started(QDateTime::currentMSecsSinceEpoch())
{
}

QString TransferInfo::protocolText() const
{
    return RemoteInfo::protocolText(m_protocol);
}

QByteArray TransferInfo::formDataColumn() const
{
    return MapColumn::encode(m_formData);
}

void TransferInfo::setFormDataColumn(const QByteArray& value)
{
    m_formData = MapColumn::decode(value);
}
