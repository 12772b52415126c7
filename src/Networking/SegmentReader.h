#pragma once

#include "shipworks_global.h"

#include <QIODevice>

// A read-only window [begin, end) on an open device with a cursor of its own: the body of one
// part, streamed from the file. The source is positioned before every read, so several windows
// can read one device in turn.
class SHIPWORKS_EXPORT SegmentReader : public QIODevice {
    Q_OBJECT
public:
    SegmentReader(QIODevice* source, qint64 begin, qint64 end, QObject* parent = nullptr);
    ~SegmentReader() override;

    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    QIODevice* _source;
    qint64 _cursor;
    qint64 _begin;
    qint64 _end;
};
