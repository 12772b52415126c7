#include "ChunkedUploadFile.h"

#include <algorithm>

ChunkedUploadFile::ChunkedUploadFile(QIODevice* source, qint64 first, qint64 last, QObject* parent)
    : QIODevice(parent)
    , _source(source)
    , _first(first)
    , _last(last)
{
}

ChunkedUploadFile::~ChunkedUploadFile() = default;

qint64 ChunkedUploadFile::size() const
{
    return _last - _first + 1;
}

bool ChunkedUploadFile::seek(qint64 pos)
{
    if (pos < 0 || pos > size() || !_source)
        return false;
    if (!_source->seek(_first + pos))
        return false;
    return QIODevice::seek(pos);
}

bool ChunkedUploadFile::atEnd() const
{
    return !_source || pos() >= size();
}

qint64 ChunkedUploadFile::readData(char* data, qint64 maxSize)
{
    if (!_source)
        return -1;
    // The window's own position decides where to read: the source is shared with nobody else
    // while a chunk is under way, but it is positioned here anyway so that a seek elsewhere can
    // never shift the body.
    const qint64 offset = _first + pos();
    if (offset > _last)
        return -1;
    if (_source->pos() != offset && !_source->seek(offset))
        return -1;
    const qint64 wanted = std::min(_last - offset + 1, maxSize);
    const qint64 got = _source->read(data, wanted);
    // A file that ends before the window does would send less than announced.
    if (got <= 0 && wanted > 0)
        return -1;
    return got;
}

qint64 ChunkedUploadFile::writeData(const char* data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}
