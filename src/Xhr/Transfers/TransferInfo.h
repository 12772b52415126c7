/*
 * Keeps the plain fields of a transfer record and exposes them as Qt properties, through which a
 * row is read and written. Type, status and elapsed time come from pure virtual methods, so a
 * subclass decides how they are held. Values that need another form in the table have a second
 * pair of accessors: the id as text, the form data as bytes, the status by name. The id pairs
 * share one member, as do the form data pairs, so there is no second copy to keep in step.
 */
#pragma once

#include "Xhr/Store/XhrDjangoModel.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/TransferType.h"

#include <QUuid>

// The stored fields both kinds of transfer share, in column order. The protocol and the status id
// are read-only views and have no column.
class SHIPWORKS_AUTOTEST_EXPORT TransferInfo : public XhrDjangoModel {
    Q_OBJECT
    Q_PROPERTY(QString description READ description WRITE setDescription)
    Q_PROPERTY(qlonglong elapsedMSecs READ elapsedMSecs WRITE setElapsedMSecs)
    Q_PROPERTY(QString errorString READ errorString WRITE setErrorString)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString protocol READ protocolText)
    Q_CLASSINFO("protocol", "ignore_field=true")
    Q_PROPERTY(QString status READ statusName WRITE setStatusName)
    Q_PROPERTY(int statusID READ statusID)
    Q_CLASSINFO("statusID", "ignore_field=true")
    Q_PROPERTY(qlonglong started READ started WRITE setStarted)
    Q_PROPERTY(QString uniqueID READ uniqueIDText WRITE setUniqueIDText)
    Q_PROPERTY(QByteArray formDataColumn READ formDataColumn WRITE setFormDataColumn SCRIPTABLE false)
    Q_CLASSINFO("formDataColumn", "db_column=formData")
    Q_PROPERTY(QString k7Type READ k7Type WRITE setK7Type)
    Q_PROPERTY(bool isS3Transfer READ isS3Transfer WRITE setIsS3Transfer)
    Q_PROPERTY(QVariantMap formData READ formData WRITE setFormData)
    Q_CLASSINFO("formData", "ignore_field=true")

public:
    explicit TransferInfo(QObject* parent = nullptr);

    virtual TransferType::T type() const = 0;
    virtual TransferStatus status() const = 0;
    virtual void setStatus(const TransferStatus& requested) = 0;

    QString description() const { return m_description; }
    void setDescription(const QString& value) { m_description = value; }
    virtual qlonglong elapsedMSecs() const = 0;
    virtual void setElapsedMSecs(qlonglong value) = 0;
    QString errorString() const { return m_errorString; }
    void setErrorString(const QString& value) { m_errorString = value; }
    QString name() const { return m_name; }
    void setName(const QString& value) { m_name = value; }
    int protocol() const { return m_protocol; }
    void setProtocol(int protocol) { m_protocol = protocol; }
    QString protocolText() const;
    QString statusName() const { return status().name(); }
    // A stored name takes the same virtual setStatus() as a change made in code. Text that names
    // no status arrives there as a request for NoStatus.
    void setStatusName(const QString& name) { setStatus(TransferStatus::fromName(name)); }
    int statusID() const { return status().id; }
    qlonglong started() const { return m_started; }
    void setStarted(qlonglong value) { m_started = value; }
    QUuid uniqueID() const { return m_uniqueID; }
    void setUniqueID(const QUuid& value) { m_uniqueID = value; }
    QString uniqueIDText() const { return m_uniqueID.toString(); }
    // Text that is no valid UUID gives the null UUID, with no error reported.
    void setUniqueIDText(const QString& text) { m_uniqueID = QUuid(text); }
    QVariantMap formData() const { return m_formData; }
    void setFormData(const QVariantMap& value) { m_formData = value; }
    // The bytes go to the column named formData, while the formData property itself is marked as
    // no field: one map, stored once.
    QByteArray formDataColumn() const;
    void setFormDataColumn(const QByteArray& value);
    QString k7Type() const { return m_k7Type; }
    void setK7Type(const QString& value) { m_k7Type = value; }
    bool isS3Transfer() const { return m_isS3Transfer; }
    void setIsS3Transfer(bool value) { m_isS3Transfer = value; }

private:
    QString m_description;
    QString m_errorString;
    QString m_name;
    int m_protocol = 0;
    // The constructor replaces this 0 with the time of creation; setStarted() then overwrites it
    // when a stored value is applied.
    qlonglong m_started = 0;
    QUuid m_uniqueID;
    QVariantMap m_formData;
    QString m_k7Type;
    bool m_isS3Transfer = false;
};
