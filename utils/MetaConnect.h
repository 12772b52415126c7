#pragma once

#include "utils/shipworks_global.h"

#include <QMetaObject>

class QObject;

// Connects a signal to a method by their signatures when both ends have them; parts built
// elsewhere (or doubles) may lack one, which is logged and leaves nothing connected.
SHIPWORKS_AUTOTEST_EXPORT QMetaObject::Connection connectBySignature(QObject* from, const char* signal, QObject* to,
                                                            const char* method,
                                                            Qt::ConnectionType type = Qt::AutoConnection);
