/*
 * Presents a slice of a borrowed device as a device of its own, translating positions counted from
 * zero into source offsets. The source is not owned and must outlive the reading.
 */
#include "SegmentReader.h"

#include <algorithm>

// An end before begin is raised to begin, which gives an empty window instead of a negative size.
SegmentReader::SegmentReader(QIODevice* source, qint64 begin, qint64 end, QObject* parent)
    : QIODevice(parent)
    , _source(source)
    , _cursor(begin)
    , _begin(begin)
    , _end(std::max(begin, end))
{
}

SegmentReader::~SegmentReader() = default;

qint64 SegmentReader::size() const
{
    return _end - _begin;
}

bool SegmentReader::seek(qint64 pos)
{
    if (pos < 0 || pos > size())
        return false;
    _cursor = _begin + pos;
    return QIODevice::seek(pos);
}

bool SegmentReader::atEnd() const
{
    return _cursor >= _end;
}

qint64 SegmentReader::readData(char* data, qint64 maxSize)
{
    if (_cursor >= _end || !_source || !_source->isOpen())
        return -1;
    if (_source->pos() != _cursor && !_source->seek(_cursor))
        return -1;
    // In a window [100, 150) with the cursor at 120, a request for 64 bytes is cut to 30.
    const qint64 wanted = std::min(_end - _cursor, maxSize);
    const qint64 got = _source->read(data, wanted);
    // A file that ends before the window does would send less than announced.
    if (got <= 0 && wanted > 0)
        return -1;
    _cursor += got;
    return got;
}

qint64 SegmentReader::writeData(const char* data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}
