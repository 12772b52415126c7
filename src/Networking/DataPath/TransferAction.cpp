/*
 * Carries what the data-path actions share: the log number, the device, progress and the way an
 * action ends. prepareFileForStart opens the device and seeks to the resume offset, setError keeps
 * the first failure, and emitFinished releases the device and reports that failure together with
 * the file. An abort goes through the same error path, so a failure recorded earlier outlives it.
 */
#include "Networking/DataPath/TransferAction.h"
#include "utils/FileStepsLog.h"

#include <QDebug>
#include <QFileDevice>

#include <atomic>

namespace {
// Atomic, so that actions created in different threads still get different numbers.
std::atomic<int> s_nextInstance{1};
}

TransferAction::TransferAction(QObject* parent)
    : QObject(parent)
    , _instance(s_nextInstance.fetch_add(1))
{
    qCDebug(lcFileSteps).noquote() << logPrefix() << "TransferAction created";
}

TransferAction::~TransferAction()
{
    qCDebug(lcFileSteps).noquote() << logPrefix() << "TransferAction destroyed";
    releaseDevice();
}

bool TransferAction::start(const TransferFileDataPtr& file, int partNumber, const QString& url)
{
    Q_UNUSED(file)
    Q_UNUSED(partNumber)
    Q_UNUSED(url)
    return false;
}

void TransferAction::setTestMode(bool on)
{
    testMode = on;
}

bool TransferAction::isTestMode() const
{
    return testMode;
}

int TransferAction::instance() const
{
    return _instance;
}

TransferFileDataPtr TransferAction::file() const
{
    return _file;
}

bool TransferAction::isAborted() const
{
    return _isAborted;
}

bool TransferAction::isFinished() const
{
    return _isFinished;
}

QString TransferAction::errorString() const
{
    return _errorString;
}

QString TransferAction::logPrefix() const
{
    return QString::number(_instance);
}

void TransferAction::setAbortReason(const QString& reason)
{
    _abortReason = reason;
}

QString TransferAction::abortText(const QString& userCancel) const
{
    return _abortReason.isEmpty() ? userCancel : _abortReason;
}

bool TransferAction::beginAbort()
{
    if (_isFinished || _isAborted)
        return false;
    _isAborted = true;
    // Records the error but does not finish: emitFinished is left to the caller. If an error was
    // set before, that one stands and this text is dropped.
    setError(CancelledByUser, abortText(QStringLiteral("Cancelled by the user")));
    return true;
}

void TransferAction::setError(int code, const QString& text)
{
    if (_hasError)
        return;
    _hasError = true;
    _errorCode = code;
    _errorString = text;

    // Only the error signal carries the changed verdict: for a timed-out file it says 10003, while
    // finished later reports the stored 11001. The test needs the device, so setError has to come
    // before the device is released.
    uint signalledCode = static_cast<uint>(code);
    QString signalledText = text;
    // A stalled disk (network share) is a transport problem for the verdict, not a broken file.
    auto* fileDevice = qobject_cast<QFileDevice*>(_device.data());
    if (code == FileError && fileDevice && fileDevice->error() == QFileDevice::TimeOutError) {
        signalledCode = NetworkFailure;
        signalledText = QStringLiteral("file access timeout error");
    }
    emit error(_file, signalledCode, signalledText);
}

void TransferAction::emitProgress(qint64 done, qint64 total)
{
    emit progress(_file, done, total, testMode ? performanceData() : TransferFileData::PerformanceData());
}

void TransferAction::emitFinished()
{
    if (_isFinished)
        return;
    releaseDevice();
    qCDebug(lcFileSteps).noquote() << logPrefix() << "TransferAction" << "emitFinished";
    // Set before the signal, so a slot that leads back here returns at once. The device has been
    // flushed by then, and its bytes are out of Qt's buffer when the owner hears of the end.
    _isFinished = true;
    emit finished(_file, _errorCode, _errorString);
}

bool TransferAction::prepareFileForStart(const TransferFileDataPtr& file, bool forWriting)
{
    // A device already open is kept with its position; _file and the counts are not taken again
    // from the record.
    if (_device && _device->isOpen())
        return true;
    releaseDevice();

    _file = file;
    _totalBytes = file->totalBytes;
    if (forWriting) {
        _device = file->openForWriting();
        // Set for writing only; for reading _bytesDone stays as it was, although the device is
        // moved to the same offset.
        _bytesDone = file->transferredBytes;
    } else {
        _device = file->openForReading();
    }

    if (_device && _device->isOpen() && _device->seek(file->transferredBytes))
        return true;

    const QString deviceError = _device ? _device->errorString() : QStringLiteral("no device");
    qWarning().noquote() << logPrefix() << "TransferAction" << "file open/seek error:" << deviceError;
    setError(FileError, QStringLiteral("File open/seek error: ") + deviceError);
    emitFinished();
    return false;
}

qint64 TransferAction::writeThrough(const char* data, qint64 length)
{
    if (!_device)
        return -1;
    const qint64 written = _device->write(data, length);
    auto* fileDevice = qobject_cast<QFileDevice*>(_device.data());
    if (written > 0 && fileDevice && !fileDevice->flush())
        return -1; // what stayed in the buffer is not in the file; the rest is counted again later
    return written;
}

void TransferAction::releaseDevice()
{
    // The guard is cleared before the device is handed to its own thread for deletion: a UDT
    // action releases on its worker thread while the device's thread may already delete it.
    QIODevice* device = _device.data();
    _device = nullptr;
    if (!device)
        return;
    // deleteLater acts only once the device's thread gets to it, so the buffered bytes are written
    // out now.
    if (auto* fileDevice = qobject_cast<QFileDevice*>(device))
        fileDevice->flush();
    device->deleteLater();
}
