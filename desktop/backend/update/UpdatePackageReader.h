#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

class QIODevice;

// Reads an update package: a big-endian qint32 count, then until the end records of a name (a
// QDataStream QString) and the file's contents (a QDataStream QByteArray in qCompress form).
// The package comes from outside, so the index is read and checked whole before anything is
// written: plain file names only, no name twice, every length within the file and within a
// bound, exactly one installer and one setup program.
class UpdatePackageReader {
public:
    struct Record {
        QString name;
        qint64 dataOffset = 0;
        quint32 dataLength = 0;
    };

    static const QString installerName;
    // Larger records, packed or unpacked, are refused.
    static const quint32 maxRecordBytes = 512u * 1024u * 1024u;
    static const int maxRecords = 10000;

    explicit UpdatePackageReader(QIODevice* device);

    // Reads and checks the index; false with errorString() when the package is refused.
    bool readIndex();
    int declaredCount() const { return m_count; }
    const QVector<Record>& records() const { return m_records; }
    // The record's contents unpacked; false with errorString() when they are damaged.
    bool readContents(const Record& record, QByteArray& contents);
    QString errorString() const { return m_error; }

    static bool isPlainFileName(const QString& name);
    // "Halvoren*.exe": the package's setup program.
    static bool isSetupProgram(const QString& name);

private:
    bool fail(const QString& error);
    bool readLength(quint32& length, const char* what);

    QIODevice* m_device;
    int m_count = 0;
    QVector<Record> m_records;
    QString m_error;
};
