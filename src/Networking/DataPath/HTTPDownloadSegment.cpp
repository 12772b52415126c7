/*
 * Builds a segment's record; the full constructor also creates two timers, which copies of the
 * record share, while the default one leaves both null.
 */
#include "Networking/DataPath/HTTPDownloadSegment.h"

#include <QTimer>

HTTPDownloadSegment::HTTPDownloadSegment() = default;

HTTPDownloadSegment::HTTPDownloadSegment(int i_number, qint64 i_startOffset, qint64 i_transferred, qint64 i_length)
    : number(i_number)
    , startOffset(i_startOffset)
    , transferred(i_transferred)
    , length(i_length)
    , requestTimer(std::make_shared<QTimer>())
    , readTimer(std::make_shared<QTimer>())
{
    readTimer->setSingleShot(true);
}
