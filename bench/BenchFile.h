#pragma once

#include "Networking/DataPath/TransferFileData.h"

#include <QFile>

// A file record over a plain file on disk, as the benches move it.
class BenchFile : public TransferFileData {
public:
    explicit BenchFile(const QString& path)
        : m_path(path)
    {
    }
    QString filePath() const override { return m_path; }
    QIODevice* openForWriting() override
    {
        auto* file = new QFile(m_path);
        file->open(QIODevice::ReadWrite);
        return file;
    }
    QIODevice* openForReading() override
    {
        auto* file = new QFile(m_path);
        file->open(QIODevice::ReadOnly);
        return file;
    }

private:
    QString m_path;
};
