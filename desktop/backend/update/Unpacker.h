#pragma once

#include <QFutureWatcher>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

// Unpacks an update package into a folder on a thread of the global pool. The package is
// checked whole before the first file is written; a package that is refused, or that turns out
// damaged half-way, leaves the folder empty. The installer and the setup program get their
// executable bit.
class Unpacker : public QObject {
    Q_OBJECT
public:
    enum State { Created = 0, Opening = 1, Unpacking = 3, Done = 4 };

    explicit Unpacker(QObject* parent);
    ~Unpacker() override;

    int state() const;
    // After finished(): whether every file was written, and why not.
    bool succeeded() const;
    QString errorString() const;

public slots:
    void unpack(const QString& srcPath, const QString& dstPath);

signals:
    void started();
    void finished();
    void fileUnpacked(int c, int total);

private:
    void unpackWorker();
    void setState(int state);
    void failWith(const QString& error);
    bool writeFile(const QString& name, const QByteArray& contents);

    mutable QMutex m_mutex;
    QWaitCondition m_stateChanged;
    int m_state = Created;
    QString m_srcPath;
    QString m_dstPath;
    QFutureWatcher<void> m_watcher;
    QString m_error;
};
