/*
 * Serves one path as a transfer's data, handing out a new unparented QFile per open call and
 * keeping no pointer to it, while a mutex guards the statistics shared between threads.
 */
#include "tst_UDTTransfer_LocalFileData.h"

#include <QFile>

LocalFileData::LocalFileData(const QString& path)
    : _path(path)
{
}

QString LocalFileData::filePath() const
{
    return _path;
}

QIODevice* LocalFileData::openForWriting()
{
    auto* file = new QFile(_path);
    // WriteOnly alone would truncate; ReadWrite keeps the existing bytes but starts at position 0.
    file->open(QIODevice::ReadWrite);
    return file;
}

QIODevice* LocalFileData::openForReading()
{
    auto* file = new QFile(_path);
    file->open(QIODevice::ReadOnly);
    return file;
}

void LocalFileData::setStatistics(const QVariantMap& i_statistics)
{
    QMutexLocker locker(&_mutex);
    _statistics = i_statistics;
}

QVariantMap LocalFileData::receivedStatistics() const
{
    QMutexLocker locker(&_mutex);
    // The return value is copied before the locker unlocks.
    return _statistics;
}
