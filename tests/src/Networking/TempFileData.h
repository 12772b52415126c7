#pragma once

// A file record of the data path over a local file, for the transport tests.

#include "TransferFileData.h"

#include <QFile>

#include <algorithm>

// A file on a disk that fills up: writes beyond the limit come back short.
class LimitedFile : public QFile {
public:
    LimitedFile(const QString& path, qint64 limit)
        : QFile(path), m_limit(limit)
    {
    }

protected:
    qint64 writeData(const char* data, qint64 length) override
    {
        if (m_limit < 0)
            return QFile::writeData(data, length);
        const qint64 allowed = std::min(length, m_limit - m_written);
        if (allowed <= 0)
            return -1;
        const qint64 written = QFile::writeData(data, allowed);
        if (written > 0)
            m_written += written;
        return written;
    }

private:
    qint64 m_limit;
    qint64 m_written = 0;
};

class TempFileData : public TransferFileData {
public:
    explicit TempFileData(const QString& path)
        : m_path(path)
    {
    }

    QString filePath() const override { return m_path; }

    QIODevice* openForWriting() override
    {
        auto* file = new LimitedFile(m_path, writeLimit);
        // Kept as it is: a resumed download writes into what an earlier one left.
        if (!failOpen)
            file->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        return file;
    }

    QIODevice* openForReading() override
    {
        auto* file = new QFile(m_path);
        if (!failOpen)
            file->open(QIODevice::ReadOnly);
        return file;
    }

    qint64 writeLimit = -1; // bytes the disk takes in all; -1 for no limit
    bool failOpen = false;  // hand out devices that did not open

private:
    QString m_path;
};
