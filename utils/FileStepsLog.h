#pragma once

#include "utils/shipworks_global.h"

#include <QLoggingCategory>

// The routine steps of each file of a transfer (registered, started, finished, its media report).
// Off by default, so that a send of thousands of files writes no line per file; a developer turns
// it on with QT_LOGGING_RULES="FileSteps.debug=true". What goes wrong with a file is logged as a
// warning elsewhere, whatever this says.
SHIPWORKS_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileSteps)
