#pragma once

#include <QString>
#include <QtGlobal>

// Short English texts for byte counts, durations and transfer rates, as the page and the
// message boxes show them. Units are multiples of 1024.
QString formatFileSize(qint64 bytes);
QString formatDuration(qint64 seconds);
QString formatTransferSpeed(qint64 bytesPerSecond);
