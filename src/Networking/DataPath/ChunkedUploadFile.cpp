/*
 * Presents the bytes _first to _last of a source device as a device of their own. readData turns
 * the window's position into a source offset, then copies from the read-ahead block, reads a large
 * request straight into the caller's memory, or refills the block for a small one. The block is
 * labelled with its source offset, so seeking need not discard it. Failed source reads end in
 * readFailed, which sets the error text.
 */
#include "Networking/DataPath/ChunkedUploadFile.h"

#include "Networking/DataPath/TransferFileData.h"

#include <QFileDevice>

#include <algorithm>
#include <cstring>

ChunkedUploadFile::ChunkedUploadFile(QIODevice* source, qint64 first, qint64 last, QObject* parent)
    : QIODevice(parent)
    , _source(source)
    , _first(first)
    , _last(last)
{
}

ChunkedUploadFile::~ChunkedUploadFile() = default;

ChunkedUploadFile* ChunkedUploadFile::openOwnWindow(TransferFileData& file, qint64 first, qint64 last,
                                                    QString* error)
{
    QIODevice* source = file.openForReading();
    if (!source || !source->isOpen() || !source->seek(first)) {
        if (error)
            *error = QStringLiteral("File open/seek error: ")
                     + (source ? source->errorString() : QStringLiteral("no device"));
        // The device is not yet owned by a window here, so it is deleted by hand; deleting null
        // does nothing.
        delete source;
        return nullptr;
    }
    auto* window = new ChunkedUploadFile(source, first, last);
    // As a child, the source is destroyed with the window. The window itself gets no parent, so
    // the caller must delete it.
    source->setParent(window);
    // Unbuffered keeps QIODevice from adding a second buffer on top of the read-ahead block.
    window->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return window;
}

qint64 ChunkedUploadFile::size() const
{
    // Both ends are inclusive: 100 to 199 is 100 bytes, and a last one below first is an empty
    // window.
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
    // The window's own position decides where to read: several windows may share one source (the
    // parts of an S3 upload), so the source is positioned here before every read from it.
    const qint64 offset = _first + pos();
    if (offset > _last)
        return -1;
    const qint64 wanted = std::min(_last - offset + 1, maxSize);
    if (wanted <= 0)
        return 0;
    // May return less than asked: with a block covering 0 to 1048575, a request for 16384 bytes at
    // 1048000 gets the remaining 576, and the next read refills the block.
    if (offset >= _aheadStart && offset < _aheadStart + _aheadSize) {
        const qint64 count = std::min(wanted, _aheadStart + _aheadSize - offset);
        std::memcpy(data, _ahead.get() + (offset - _aheadStart), static_cast<size_t>(count));
        return count;
    }
    if (_source->pos() != offset && !_source->seek(offset))
        return readFailed(-1);
    // Copying through the block would gain nothing for a request at least as large as the block.
    if (wanted >= ReadAheadBytes) {
        const qint64 got = _source->read(data, wanted);
        // A file that ends before the window does would send less than announced.
        return got > 0 ? got : readFailed(got);
    }
    if (!_ahead)
        _ahead.reset(new char[ReadAheadBytes]);
    // Marked empty before the read, which may overwrite the block and then fail; the old range
    // would otherwise be served with wrong bytes.
    _aheadSize = 0;
    // Capped at the window's end, so the last refill takes no bytes that belong to the next part.
    const qint64 got = _source->read(_ahead.get(), std::min(ReadAheadBytes, _last - offset + 1));
    if (got <= 0)
        return readFailed(got);
    _aheadStart = offset;
    _aheadSize = got;
    const qint64 count = std::min(wanted, got);
    std::memcpy(data, _ahead.get(), static_cast<size_t>(count));
    return count;
}

qint64 ChunkedUploadFile::readFailed(qint64 got)
{
    // The source's own text says why; one that merely ended early has none.
    const auto* file = qobject_cast<const QFileDevice*>(_source);
    // A result of 0 is an early end and gets the general text; a negative one gets the source's
    // text, unless a file device reports no error.
    const bool told = got < 0 && (!file || file->error() != QFileDevice::NoError);
    setErrorString(told ? _source->errorString() : QStringLiteral("QIODevice::read() failed"));
    return -1;
}

qint64 ChunkedUploadFile::writeData(const char* data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}
