#pragma once

#include "utils/shipworks_global.h"

#include <QtGlobal>

#include <memory>

class QTimer;

// One range of a segmented download and the state of its current request.
class SHIPWORKS_AUTOTEST_EXPORT HTTPDownloadSegment {
public:
    HTTPDownloadSegment();
    HTTPDownloadSegment(int number, qint64 startOffset, qint64 transferred, qint64 length);

    int number = 0;           // 1 to n
    qint64 startOffset = 0;   // offset of the segment's first byte in the file
    qint64 transferred = 0;   // bytes of the segment already written
    qint64 length = 0;        // bytes in the segment
    std::shared_ptr<QTimer> requestTimer; // first response of the current request
    std::shared_ptr<QTimer> readTimer;    // time limit between two arrivals of data
    bool timedOut = false;    // the current request was cancelled by readTimer

    // The current request: the bytes it may still deliver end at requestLast (inclusive).
    qint64 requestFirst = 0;
    qint64 requestLast = -1;
    qint64 transferredAtRequest = 0;
    bool answerChecked = false;

    bool isComplete() const { return transferred >= length; }
    qint64 nextOffset() const { return startOffset + transferred; }
};
