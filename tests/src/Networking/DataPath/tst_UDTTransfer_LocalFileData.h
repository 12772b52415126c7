#pragma once

#include "Networking/DataPath/TransferFileData.h"

#include <QMutex>

// A file record over a local file. Writing never truncates, so a download resumes where the
// file ends.
class LocalFileData : public TransferFileData {
public:
    explicit LocalFileData(const QString& path);

    QString filePath() const override;
    QIODevice* openForWriting() override;
    QIODevice* openForReading() override;
    // Called from the action's worker thread.
    void setStatistics(const QVariantMap& i_statistics) override;
    QVariantMap receivedStatistics() const;

private:
    QString _path;
    mutable QMutex _mutex;
    QVariantMap _statistics;
};
