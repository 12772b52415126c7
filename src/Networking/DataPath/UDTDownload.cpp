#include "Networking/DataPath/UDTDownload.h"

#include "Networking/DataPath/HTTPDownload.h"
#include "Networking/DataPath/UDTSocket.h"
#include "ferrix.pb.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <vector>

UDTDownload::UDTDownload(const QUrl& url, const QString& token, const QByteArray& key)
    : UDTTransfer(url, token, key)
{
}

UDTDownload::~UDTDownload()
{
    stopWorker();
}

bool UDTDownload::start(const TransferFileDataPtr& file)
{
    if (file)
        keepOnlyBytesOnDisk(*file);
    return startTransfer(file, true);
}

void UDTDownload::keepOnlyBytesOnDisk(TransferFileData& file) const
{
    // The stream appends from one offset. A download that made progress over segmented HTTP
    // may have holes between its segments, and a record may count more than reached the disk:
    // only the gap-free start of the file is kept, and HTTP resumes from the same count.
    qint64 resume = file.segDownloadProgress.isEmpty()
                        ? file.transferredBytes
                        : HTTPDownload::contiguousBytes(file.segDownloadProgress, file.totalBytes);
    resume = std::max<qint64>(0, std::min(resume, QFileInfo(file.writingPath()).size()));
    if (resume != file.transferredBytes || !file.segDownloadProgress.isEmpty()) {
        logLine(QStringLiteral("download: resuming at %1 of %2 bytes counted in %3 segments")
                    .arg(resume)
                    .arg(file.transferredBytes)
                    .arg(file.segDownloadProgress.size()));
    }
    file.segDownloadProgress.clear();
    file.transferredBytes = resume;
}

void UDTDownload::work()
{
    const std::shared_ptr<SocketImpl> connection = socket();
    // Counted at start on the owner's thread: the record itself belongs to that thread.
    qint64 done = _bytesDone;
    qint64 total = _totalBytes;
    const qint64 held = connect(total);
    if (total < 0)
        total = held;
    if (done == total) {
        logLine(QStringLiteral("download: bytesReceivedTotal == totalBytesExpected"));
        disconnect();
        return;
    }
    emitProgress(done, total);
    std::vector<char> data(DataBlockSize);

    ferrix::Download request;
    request.set_offset(done);
    sendMessage(request);
    logLine(QStringLiteral("download: request: ") + messageText(request));
    ferrix::DownloadRes answer;
    receiveMessage(answer);
    logLine(QStringLiteral("download: response: ") + messageText(answer));

    const qint64 available = answer.availablebytes();
    if (available < 0 || available > total - done) {
        // Taking more than remains would write past the file's end.
        logLine(QStringLiteral("download: %1 bytes offered, %2 remain").arg(available).arg(total - done));
        throw UDTFailure::badMessage();
    }
    if (available == 0) {
        logLine(QStringLiteral("download: bytesAvailable == 0"));
        throw UDTFailure(RangeNotSatisfiable, QStringLiteral("Reached available bytes"));
    }

    qint64 received = 0;
    while (received < available) {
        const int wanted = int(std::min<qint64>(available - received, DataBlockSize));
        int got = 0;
        while (got < wanted) {
            const int count = connection->recv(data.data() + got, wanted - got);
            if (count < 1) {
                if (got == 0)
                    throw UDTFailure(*connection);
                break; // keep what arrived; the next read reports the failure
            }
            got += count;
        }
        const qint64 written = writeThrough(data.data(), got);
        if (written != got) {
            throw UDTFailure(FileError, written < 0 ? _device->errorString()
                                                    : QStringLiteral("QIODevice::write() failed"));
        }
        received += got;
        done += got;
        emitProgress(done, total);
        logLine(QStringLiteral("download: %1 / %2 %3 %")
                    .arg(done)
                    .arg(total)
                    .arg(percentOf(done, total)));
    }

    if (done != total)
        throw UDTFailure(RangeNotSatisfiable, QStringLiteral("Reached available bytes"));
    logLine(QStringLiteral("download: reach 100%"));
    if (auto* fileDevice = qobject_cast<QFileDevice*>(_device.data()))
        fileDevice->flush();
    if (_device->size() != total)
        throw UDTFailure(SizeMismatch, QStringLiteral("Download size mismatch with expected size"));
    disconnect();
}
