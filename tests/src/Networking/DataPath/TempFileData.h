#pragma once

// A file record of the data path over a local file, for the transport tests.

#include "Networking/DataPath/TransferFileData.h"

#include <QBuffer>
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

// A file on a failing disk: its bytes read up to the limit, then every read is an input/output
// error.
class FailingReadDevice : public QBuffer {
public:
    FailingReadDevice(const QByteArray& bytes, qint64 limit)
        : m_limit(limit)
    {
        setData(bytes);
    }

protected:
    qint64 readData(char* data, qint64 length) override
    {
        if (pos() >= m_limit) {
            setErrorString(QStringLiteral("Input/output error"));
            return -1;
        }
        return QBuffer::readData(data, std::min(length, m_limit - pos()));
    }

private:
    qint64 m_limit;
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
            file->open(buffered ? QIODevice::ReadWrite : QIODevice::ReadWrite | QIODevice::Unbuffered);
        return file;
    }

    QIODevice* openForReading() override
    {
        if (readFailsAfter >= 0) {
            QFile file(m_path);
            auto* device = new FailingReadDevice(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(),
                                                 readFailsAfter);
            device->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            return device;
        }
        auto* file = new QFile(m_path);
        if (!failOpen)
            file->open(QIODevice::ReadOnly);
        return file;
    }

    qint64 writeLimit = -1; // bytes the disk takes in all; -1 for no limit
    bool failOpen = false;  // hand out devices that did not open
    qint64 readFailsAfter = -1; // reads fail from this offset on; -1 for never
    bool buffered = false;  // writes may wait in the device's buffer, as with a plain QFile

private:
    QString m_path;
};
