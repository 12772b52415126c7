#pragma once

#include <QHash>
#include <QMetaType>
#include <QString>

// The decoded query of a front-end request: key to value.
using QueryItems = QHash<QString, QString>;
