/*
 * Unpacks an update package on a pool thread and reports the result to the owner's thread.
 * unpack() stores the paths and queues unpackWorker(), which reads the package's index, then
 * checks out and writes one record after another. The future watcher turns the end of that job
 * into finished(), after which succeeded() and errorString() give the result. Paths, state and
 * error are shared by both threads and are reached under m_mutex.
 */
#include "update/Unpacker.h"

#include "update/UpdatePackageReader.h"
#include "utils/WorkPool.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFutureInterface>

#include <memory>

Unpacker::Unpacker(QObject* parent)
    : QObject(parent)
{
    connect(&m_watcher, &QFutureWatcher<void>::started, this, &Unpacker::started);
    connect(&m_watcher, &QFutureWatcher<void>::finished, this, &Unpacker::finished);
}

Unpacker::~Unpacker()
{
    // The worker touches this object: it must end first.
    m_watcher.waitForFinished();
}

int Unpacker::state() const
{
    QMutexLocker locker(&m_mutex);
    return m_state;
}

bool Unpacker::succeeded() const
{
    QMutexLocker locker(&m_mutex);
    // Done alone is not success, since a refused package ends in that state too.
    return m_state == Done && m_error.isEmpty();
}

QString Unpacker::errorString() const
{
    QMutexLocker locker(&m_mutex);
    return m_error;
}

void Unpacker::setState(int state)
{
    QMutexLocker locker(&m_mutex);
    m_state = state;
    m_stateChanged.wakeAll();
}

void Unpacker::failWith(const QString& error)
{
    qWarning().noquote() << "Unpacker: the update package is refused:" << error;
    QMutexLocker locker(&m_mutex);
    m_error = error;
}

void Unpacker::unpack(const QString& srcPath, const QString& dstPath)
{
    {
        QMutexLocker locker(&m_mutex);
        m_srcPath = srcPath;
        m_dstPath = dstPath;
        m_error.clear();
    }
    auto task = std::make_shared<QFutureInterface<void>>();
    // Marked as running before the pool gets the job, so the destructor's wait also covers a job
    // that is still queued.
    task->reportStarted();
    m_watcher.setFuture(task->future());
    // On the program's pool: Qt's global one is Qt's own, and the window's thread waits for it.
    WorkPool::start([this, task] {
        unpackWorker();
        task->reportFinished();
    });
}

void Unpacker::unpackWorker()
{
    setState(Opening);
    QString srcPath;
    QString dstPath;
    {
        // Copies are taken so that the lock is not held during the slow file work.
        QMutexLocker locker(&m_mutex);
        srcPath = m_srcPath;
        dstPath = m_dstPath;
    }
    QFile package(srcPath);
    if (!package.open(QIODevice::ReadOnly)) {
        qWarning() << "fail to open data file";
        // The error is stored before the state becomes Done. The other way round, succeeded()
        // could return true for a moment on a failed package.
        failWith(QStringLiteral("the package cannot be opened: %1").arg(package.errorString()));
        setState(Done);
        return;
    }
    UpdatePackageReader reader(&package);
    if (!reader.readIndex()) {
        failWith(reader.errorString());
        setState(Done);
        return;
    }
    setState(Unpacking);
    const int total = reader.declaredCount();
    int handled = 0;
    for (const UpdatePackageReader::Record& record : reader.records()) {
        QByteArray contents;
        if (!reader.readContents(record, contents)) {
            failWith(reader.errorString());
            break;
        }
        if (!writeFile(record.name, contents))
            break;
        // Emitted on the pool thread, after the file is written. The count starts at 1: with three
        // records, 1 of 3 comes first.
        emit fileUnpacked(++handled, total);
    }
    package.close();
    // The stored error is the sign of failure here, as the loop above leaves by break. The folder
    // was empty at the start, so the files removed are those of this run.
    if (!errorString().isEmpty()) {
        // Half a package must not be mistaken for an update.
        QDir folder(dstPath);
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
            folder.remove(name);
    }
    // Comes after the clean-up, so whoever sees Done no longer finds part of a package.
    setState(Done);
}

bool Unpacker::writeFile(const QString& name, const QByteArray& contents)
{
    QString dstPath;
    {
        QMutexLocker locker(&m_mutex);
        dstPath = m_dstPath;
    }
    QFile file(QDir(dstPath).filePath(name));
    // The folder was emptied before: an existing entry (a link planted meanwhile) is refused.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qWarning() << "fail to open destination file on fs";
        failWith(QStringLiteral("\"%1\" cannot be written: %2").arg(name, file.errorString()));
        return false;
    }
    // A short write counts as a failure, but the result is judged only after close().
    const bool written = file.write(contents) == contents.size();
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Only the installer and the setup program may be executed; other files get read and write for
    // the owner.
    if (name == UpdatePackageReader::installerName || UpdatePackageReader::isSetupProgram(name))
        permissions |= QFileDevice::ExeOwner;
    file.setPermissions(permissions);
    file.close();
    // Buffered data may reach the disk only in close(), so a full disk can show up as late as
    // here.
    if (!written || file.error() != QFileDevice::NoError) {
        failWith(QStringLiteral("\"%1\" cannot be written: %2").arg(name, file.errorString()));
        return false;
    }
    return true;
}
