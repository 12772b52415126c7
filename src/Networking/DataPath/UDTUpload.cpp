/*
 * Sends the part of a file that the gateway does not hold yet and ends successfully only when the
 * gateway has confirmed the whole size. work() learns the stored count from connect, requests an
 * upload from that offset, and then writes blocks and reads confirmations in one loop on a
 * non-blocking socket. sent counts bytes handed to the library and confirmed those the gateway
 * acknowledged; both start at the stored count, and confirmed never exceeds sent. Failures leave
 * work() as a thrown UDTFailure, which runThread reports.
 */
#include "Networking/DataPath/UDTUpload.h"

#include "Networking/DataPath/FerrixFrame.h"
#include "Networking/DataPath/UDTEpoll.h"
#include "Networking/DataPath/UDTSocket.h"
#include "ferrix.pb.h"

#include <QElapsedTimer>
#include <QIODevice>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

UDTUpload::UDTUpload(const QUrl& url, const QString& token, const QByteArray& key)
    : UDTTransfer(url, token, key)
{
}

UDTUpload::~UDTUpload()
{
    stopWorker();
}

bool UDTUpload::start(const TransferFileDataPtr& file)
{
    return startTransfer(file, false);
}

void UDTUpload::work()
{
    const std::shared_ptr<SocketImpl> connection = socket();
    const qint64 stored = connect(_totalBytes);
    const qint64 size = _device->size();
    if (stored > size) {
        // The gateway holds more than this file has: it is not this file, so nothing is done.
        logLine(QStringLiteral("upload: the gateway holds %1 bytes of a %2-byte file").arg(stored).arg(size));
        throw UDTFailure::badMessage();
    }
    emitProgress(stored, size);
    // Also the way out for an empty file, where both are 0: no upload request is sent.
    if (stored == size) {
        logLine(QStringLiteral("upload: server has all the bytes"));
        disconnect();
        return;
    }
    if (!_device->seek(stored))
        throw UDTFailure(FileError, _device->errorString());

    ferrix::Upload request;
    request.set_offset(stored);
    request.set_availablebytes(size - stored);
    sendMessage(request);
    logLine(QStringLiteral("upload: requesting: ") + messageText(request));
    logLine(QStringLiteral("upload: transferring"));

    std::vector<char> data(DataBlockSize);
    int dataLength = 0;
    int dataSent = 0;
    char answers[ConfirmationBufferSize];
    int answersLength = 0;
    // Only now, because sendMessage above needs its whole message accepted in one call.
    connection->setNonBlocking();
    UDTEpoll epoll;
    qint64 sent = stored;
    qint64 confirmed = stored;
    // Holds back one percent, but at least one byte: 1000 bytes are capped at 990, 50 bytes at 49.
    const qint64 cap = size - std::max<qint64>(size / 100, 1);
    // A pass can be as short as one acknowledgement: the figures go to the log once a second.
    QElapsedTimer sinceLog;
    sinceLog.start();

    while (true) {
        // Write events are wanted only while data is left. A socket with room to send would
        // otherwise end every wait at once while the last confirmations are outstanding.
        epoll.add(connection, true, sent < size, true);
        std::set<std::shared_ptr<SocketImpl>> readable;
        std::set<std::shared_ptr<SocketImpl>> writable;
        const int ready = epoll.wait(readable, writable, WaitMs);
        if (isCancelled())
            throw UDTFailure(QStringLiteral("cancelled"));
        // A timeout is an ordinary quiet pass; other errors end the upload.
        if (ready < 1 && epoll.lastErrorCode != SocketImpl::Timeout)
            throw UDTFailure(epoll);
        epoll.remove(connection);
        // The library signals no event when the gateway shuts the connection down: a quiet
        // pass probes it with a read, which fails on a lost connection.
        if (ready < 1)
            readable.insert(connection);

        if (writable.count(connection)) {
            while (sent < size) {
                // A new block is read only when the last one is fully sent. If send takes 300000
                // of 1048576 bytes and then would block, the next pass continues with the
                // remaining 748576.
                if (dataSent == dataLength) {
                    const qint64 wanted = std::min<qint64>(size - sent, DataBlockSize);
                    const qint64 read = _device->read(data.data(), wanted);
                    // The size was taken at the start, so a short read means the file can no
                    // longer supply the promised bytes.
                    if (read != wanted) {
                        throw UDTFailure(FileError, read < 0 ? _device->errorString()
                                                             : QStringLiteral("QIODevice::read() failed"));
                    }
                    dataLength = int(wanted);
                    dataSent = 0;
                }
                const int count = connection->send(data.data() + dataSent, dataLength - dataSent);
                if (count < 1) {
                    if (connection->lastErrorCode == SocketImpl::WriteWouldBlock)
                        break;
                    throw UDTFailure(*connection);
                }
                dataSent += count;
                sent += count;
            }
            if (sent >= size || sinceLog.elapsed() >= 1000) {
                logLine(QStringLiteral("upload: %1 / %2 %3 %").arg(sent).arg(size).arg(percentOf(sent, size)));
                sinceLog.restart();
            }
        }

        // Sent is not stored: until the gateway confirms, the report stays short of the size.
        emitProgress(std::min(sent, cap), size);

        if (readable.count(connection)) {
            const qint64 confirmedBefore = confirmed;
            // Reads until the socket has nothing more or everything is confirmed; one pass may
            // deliver several confirmations.
            do {
                const int count = connection->recv(answers + answersLength, ConfirmationBufferSize - answersLength);
                if (count < 1) {
                    if (connection->lastErrorCode == SocketImpl::ReadWouldBlock)
                        break;
                    throw UDTFailure(*connection);
                }
                answersLength += count;
                int position = 0;
                int start = 0;
                int length = 0;
                FerrixFrame::Status status;
                // The limit leaves room for the longest prefix, so a message of permitted length
                // fits whole into the buffer. An incomplete one ends this loop and waits for more
                // bytes.
                while ((status = FerrixFrame::takeMessage(answers + position, answersLength - position,
                                                          ConfirmationBufferSize - FerrixFrame::MaxPrefixBytes,
                                                          start, length))
                       == FerrixFrame::Complete) {
                    ferrix::UploadRes answer;
                    if (!answer.ParseFromArray(answers + position + start, length))
                        throw UDTFailure::badMessage();
                    const qint64 count = answer.confirmedbytes();
                    // The count is a total from the start of the file, not an increment. When
                    // resuming at 400 with 300 bytes sent since, 700 is accepted and 701 is not.
                    if (count < 0 || count > size || count > sent) {
                        logLine(QStringLiteral("upload: confirmation of %1 bytes out of range").arg(count));
                        throw UDTFailure::badMessage();
                    }
                    confirmed = count;
                    position += start + length;
                }
                if (status == FerrixFrame::Bad)
                    throw UDTFailure::badMessage();
                // Moves an unfinished message to the front, where the next recv appends to it. The
                // ranges can overlap, hence memmove: after two 4-byte frames in 10 bytes, 2 bytes
                // stay.
                memmove(answers, answers + position, size_t(answersLength - position));
                answersLength -= position;
            } while (confirmed < size);

            if (confirmed == size) {
                // Only a full confirmation lifts the progress above the cap.
                emitProgress(size, size);
                logLine(QStringLiteral("upload: confirmed 100%"));
                break;
            }
            if (confirmed != confirmedBefore) {
                logLine(QStringLiteral("upload: confirmed %1 / %2 %3 %")
                            .arg(confirmed)
                            .arg(size)
                            .arg(percentOf(confirmed, size)));
            }
        }
        if (confirmed >= size)
            break;
    }
    // Reached only with everything confirmed, so closing without lingering loses no file data.
    disconnect();
}
