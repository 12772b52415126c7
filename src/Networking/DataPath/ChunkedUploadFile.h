#pragma once

#include "utils/shipworks_global.h"

#include <QIODevice>

#include <memory>

class TransferFileData;

// A read-only window on an open file device: the body of one chunk or part of an upload, streamed
// from the file rather than held in memory. Several windows can read one device in turn. The
// transport asks for small blocks; the file is read in larger ones, so that a gigabyte takes few
// system calls.
class SHIPWORKS_AUTOTEST_EXPORT ChunkedUploadFile : public QIODevice {
    Q_OBJECT
public:
    // first and last are offsets in the source, both inclusive.
    static constexpr qint64 ReadAheadBytes = 1048576;

    ChunkedUploadFile(QIODevice* source, qint64 first, qint64 last, QObject* parent = nullptr);
    // An open window over a device of its own, opened on the file for it and owned by the
    // window: it can be read on another thread while the file's other devices are in use. Null,
    // with the reason in error, when the file cannot be opened or positioned.
    static ChunkedUploadFile* openOwnWindow(TransferFileData& file, qint64 first, qint64 last, QString* error);
    ~ChunkedUploadFile() override;

    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    // Takes the source's reason for a failed read (got: what its read answered) as the window's
    // own; answers -1.
    qint64 readFailed(qint64 got);

    QIODevice* _source;
    qint64 _first;
    qint64 _last;
    std::unique_ptr<char[]> _ahead;
    qint64 _aheadStart = 0; // source offset of _ahead's first byte
    qint64 _aheadSize = 0;
};
