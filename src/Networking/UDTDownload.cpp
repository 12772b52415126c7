/*
 * Runs one download over a UDT connection: connect, ask for the bytes from the resume offset, then
 * copy the offered bytes to the device block by block. Failures leave work() as a UDTFailure, and
 * disconnect() is reached only when the file is complete. The local done counter drives the
 * request offset, the progress and the final check.
 */
#include "UDTDownload.h"

#include "UDTSocket.h"
#include "ferrix.pb.h"

#include <QFileDevice>
#include <QIODevice>

#include <algorithm>
#include <vector>

UDTDownload::UDTDownload(const QUrl& url, const QString& token, const QByteArray& key)
    : UDTTransfer(url, token, key)
{
}

bool UDTDownload::start(const TransferFileDataPtr& file)
{
    return startTransfer(file, true);
}

void UDTDownload::work()
{
    const std::shared_ptr<SocketImpl> connection = socket();
    qint64 done = _file->transferredBytes;
    qint64 total = _file->totalBytes;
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

    // The offer counts from the offset, not from the start of the file: with total 1000 and done
    // 400, at most 600 is accepted.
    const qint64 available = answer.availablebytes();
    if (available < 0 || available > total - done) {
        // Taking more than remains would write past the file's end.
        logLine(QStringLiteral("download: %1 bytes offered, %2 remain").arg(available).arg(total - done));
        throw UDTFailure(QStringLiteral("Bad message received"));
    }
    if (available == 0) {
        logLine(QStringLiteral("download: bytesAvailable == 0"));
        throw UDTFailure(RangeNotSatisfiable, QStringLiteral("Reached available bytes"));
    }

    qint64 received = 0;
    while (received < available) {
        // Capped by what is left of the offer, so the loop never waits for bytes that were not
        // announced.
        const int wanted = int(std::min<qint64>(available - received, DataBlockSize));
        int got = 0;
        while (got < wanted) {
            const int count = connection->recv(data.data() + got, wanted - got);
            if (count < 1) {
                // With nothing in the block the failure is thrown at once. With part of a block,
                // those bytes are written first, and since received is still below available, the
                // loop reads again.
                if (got == 0)
                    throw UDTFailure(*connection);
                break; // keep what arrived; the next read reports the failure
            }
            got += count;
        }
        const qint64 written = _device->write(data.data(), got);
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
                    .arg(QString::number(total > 0 ? double(done) * 100.0 / double(total) : 100.0, 'f', 1)));
    }

    // The gateway may offer less than the rest: from 400 of 1000, an offer of 300 ends at 700.
    // Those bytes are already written when this throws.
    if (done != total)
        throw UDTFailure(RangeNotSatisfiable, QStringLiteral("Reached available bytes"));
    logLine(QStringLiteral("download: reach 100%"));
    // Buffered bytes are pushed out before the size is compared; a device that is not a file skips
    // this.
    if (auto* fileDevice = qobject_cast<QFileDevice*>(_device.data()))
        fileDevice->flush();
    if (_device->size() != total)
        throw UDTFailure(SizeMismatch, QStringLiteral("Download size mismatch with expected size"));
    disconnect();
}
