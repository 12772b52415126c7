/*
 * Wires two objects by signature text looked up in their meta-objects at run time, so the caller
 * needs neither class's declaration. The returned Connection tests false when an object is null or
 * a signature is not found.
 */
#include "utils/MetaConnect.h"

#include <QDebug>
#include <QMetaMethod>
#include <QObject>

QMetaObject::Connection connectBySignature(QObject* from, const char* signal, QObject* to, const char* method,
                                           Qt::ConnectionType type)
{
    if (!from || !to)
        return QMetaObject::Connection();
    // The lookup compares exact normalized text: changed(const QString &) becomes
    // changed(QString). SIGNAL() and SLOT() put a digit in front, so pass bare signatures.
    const QByteArray signalSignature = QMetaObject::normalizedSignature(signal);
    const QByteArray methodSignature = QMetaObject::normalizedSignature(method);
    const int signalIndex = from->metaObject()->indexOfSignal(signalSignature.constData());
    const int methodIndex = to->metaObject()->indexOfMethod(methodSignature.constData());
    if (signalIndex < 0 || methodIndex < 0) {
        qDebug().noquote() << "connectBySignature: not wired:" << from->metaObject()->className() << signalSignature
                           << "to" << to->metaObject()->className() << methodSignature;
        return QMetaObject::Connection();
    }
    return QObject::connect(from, from->metaObject()->method(signalIndex), to, to->metaObject()->method(methodIndex),
                            type);
}
