/*
 * Runs a scripted UDT server in which an accept thread takes connections off the listener and
 * starts a session thread for each. A session reads the Connect message, looks up the token's
 * script, answers properly or with the scripted fault, and goes on to store an upload or send a
 * download. Scripts, records, the list of open sockets and the session threads are shared under
 * one mutex, while the stop flag is atomic so that blocked loops can poll it. listen() starts the
 * accept thread; close() raises the flag, joins that thread, closes the open sockets and then
 * joins the sessions.
 */
#include "FerrixGateway.h"

#include "ferrix.pb.h"

#include <QFile>
#include <QFileInfo>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Data moves in blocks of at most 1 MiB, and a faultless upload is confirmed about every 8 MiB:
// one of 20 MiB gets confirmations near 8 and 16 MiB, then the final one.
constexpr int DataBlock = 1 << 20;
constexpr int ConfirmEvery = 8 << 20;
constexpr int PollMs = 200;

// Blocking socket calls wake up every PollMs so that a stopping gateway is never held up.
void setBlocking(int socket)
{
    // With this linger a normal close waits up to 10 seconds for unsent data to reach the client.
    linger bounded;
    bounded.l_onoff = 1;
    bounded.l_linger = 10;
    UDT::setsockopt(socket, 0, UDT_LINGER, &bounded, sizeof(bounded));
    const bool on = true;
    UDT::setsockopt(socket, 0, UDT_SNDSYN, &on, sizeof(on));
    // An accepted socket inherits the listener's options, and the listener does not block on
    // receive. Without this line recv would fail at once when no data is there, and recvSome()
    // would take that for the end of the connection.
    UDT::setsockopt(socket, 0, UDT_RCVSYN, &on, sizeof(on));
    const int timeout = PollMs;
    UDT::setsockopt(socket, 0, UDT_RCVTIMEO, &timeout, sizeof(timeout));
}

void closeNow(int socket)
{
    // With linger off, close does not wait for unsent data. FerrixGateway::close() relies on this,
    // since it closes the sockets while holding the mutex.
    linger noLinger;
    noLinger.l_onoff = 0;
    noLinger.l_linger = 0;
    UDT::setsockopt(socket, 0, UDT_LINGER, &noLinger, sizeof(noLinger));
    UDT::close(socket);
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// One accepted connection, with reads that give up when the gateway stops.
class GatewayStream {
public:
    // The stream neither owns the socket nor buffers anything, so several streams can be made over
    // one socket in turn without losing bytes. The stop flag must outlive it.
    GatewayStream(int socket, const std::atomic<bool>& stop)
        : _socket(socket)
        , _stop(stop)
    {
    }

    // Up to length bytes; 0 when the connection has ended or the gateway stops.
    int recvSome(char* buffer, int length)
    {
        while (!_stop) {
            const int count = UDT::recv(_socket, buffer, length, 0);
            if (count > 0)
                return count;
            // A timeout only means that PollMs passed without data, so the loop looks at the stop
            // flag and tries again. Any other failure counts as the end of the connection.
            if (count == UDT::ERROR && UDT::getlasterror().getErrorCode() == CUDTException::ETIMEOUT)
                continue;
            return 0;
        }
        return 0;
    }

    bool recvAll(char* buffer, int length)
    {
        int done = 0;
        while (done < length) {
            const int count = recvSome(buffer + done, length - done);
            if (count <= 0)
                return false;
            done += count;
        }
        return true;
    }

    bool sendAll(const char* buffer, int length)
    {
        int done = 0;
        // A send may take only part of the bytes, so the rest is offered again. Stopping midway
        // gives false, because done is then short of length.
        while (done < length && !_stop) {
            const int count = UDT::send(_socket, buffer + done, length - done, 0);
            if (count == UDT::ERROR)
                return false;
            done += count;
        }
        return done == length;
    }

    bool sendMessage(const google::protobuf::MessageLite& message)
    {
        std::string bytes;
        message.SerializeToString(&bytes);
        std::string framed;
        quint32 length = quint32(bytes.size());
        // The length goes out as a varint, seven bits to a byte with the lowest first, the high
        // bit meaning that more follow. A message of 300 bytes gets the prefix 0xAC 0x02: 300 &
        // 0x7F is 0x2C, plus the high bit, then 300 >> 7 is 2.
        while (length >= 0x80) {
            framed.push_back(char((length & 0x7F) | 0x80));
            length >>= 7;
        }
        framed.push_back(char(length));
        framed += bytes;
        return sendAll(framed.data(), int(framed.size()));
    }

    // The next framed message's bytes; false when the stream ends or the frame is broken.
    bool readFrame(std::string& bytes)
    {
        quint32 length = 0;
        for (int i = 0;; ++i) {
            char byte = 0;
            // Five bytes of seven bits are enough for a 32-bit length, so a sixth is refused.
            // Reading one byte at a time keeps this from swallowing upload data that follows the
            // message in the same stream.
            if (i == 5 || !recvAll(&byte, 1))
                return false;
            length |= quint32(quint8(byte) & 0x7F) << (7 * i);
            if (!(quint8(byte) & 0x80))
                break;
        }
        // The limit is checked before the resize, so a broken prefix cannot cause a huge
        // allocation. A length of 0 is accepted and gives an empty message.
        if (length > 65536)
            return false;
        bytes.resize(length);
        return recvAll(&bytes[0], int(length));
    }

    // Waits until the client closes (or the gateway stops), discarding whatever arrives.
    void waitForClose()
    {
        char sink[4096];
        while (recvSome(sink, sizeof(sink)) > 0) {
        }
    }

private:
    int _socket;
    const std::atomic<bool>& _stop;
};

FerrixGateway::FerrixGateway()
{
    UDT::startup();
}

FerrixGateway::~FerrixGateway()
{
    // The threads must be gone before the library is cleaned up, as they call into it until they
    // end.
    close();
    UDT::cleanup();
}

// Call close() before listening again: assigning to _acceptThread while it is still joinable would
// end the program.
bool FerrixGateway::listen(const QString& host, quint16 port)
{
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only a dotted IPv4 address passes; a host name fails here, before there is a socket to
    // release.
    if (inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1)
        return false;

    _listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    const bool reuse = false;
    // With reuse off, the listener gets a UDP port of its own instead of sharing one with other
    // UDT sockets of the process.
    UDT::setsockopt(_listener, 0, UDT_REUSEADDR, &reuse, sizeof(reuse));
    const bool nonBlocking = false;
    // accept must return at once on an empty queue, otherwise the draining loop in acceptLoop()
    // would block there and miss the stop flag.
    UDT::setsockopt(_listener, 0, UDT_RCVSYN, &nonBlocking, sizeof(nonBlocking));
    // The library tells an epoll about a new connection only when the listener was registered
    // before the connection came, and a client may connect as soon as this returns, long before
    // a loaded machine runs the accept thread: register first, listen afterwards.
    _eid = UDT::epoll_create();
    const int events = UDT_EPOLL_IN | UDT_EPOLL_ERR;
    if (UDT::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == UDT::ERROR
        || UDT::epoll_add_usock(_eid, _listener, &events) == UDT::ERROR
        || UDT::listen(_listener, 16) == UDT::ERROR) {
        // Both handles go back to -1, so a later close() finds nothing to do.
        UDT::epoll_release(_eid);
        _eid = -1;
        UDT::close(_listener);
        _listener = -1;
        return false;
    }
    int length = sizeof(address);
    // For port 0 the system picks the port, so the real one is read back for port().
    UDT::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _host = host;
    _port = ntohs(address.sin_port);
    // An earlier close() leaves the flag raised, so it must be cleared before the thread starts or
    // the accept loop would end at once.
    _stop = false;
    _acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void FerrixGateway::close()
{
    if (_listener < 0)
        return;
    _stop = true;
    // The accept thread is joined first, so no session or socket can be added after the lists are
    // emptied below.
    if (_acceptThread.joinable())
        _acceptThread.join();
    UDT::epoll_release(_eid);
    _eid = -1;
    UDT::close(_listener);
    _listener = -1;

    // The threads are moved out and joined without the lock, because an ending session takes the
    // mutex in serve() and would otherwise deadlock with this call.
    std::vector<std::thread> sessions;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (int socket : _openSockets)
            closeNow(socket);
        _openSockets.clear();
        sessions.swap(_sessions);
    }
    for (auto& session : sessions)
        session.join();
}

QString FerrixGateway::host() const
{
    return _host;
}

quint16 FerrixGateway::port() const
{
    return _port;
}

// Replaces an earlier script of the token. A session that has already looked up its script works
// on a copy and is not affected.
void FerrixGateway::setScript(const QString& token, const Script& script)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _scripts.insert(token, script);
}

QStringList FerrixGateway::received(const QString& token) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _received.value(token);
}

// Counts connections whose token had a script when they came, RefuseToken ones included; a token
// without a script stays at 0.
int FerrixGateway::connectionCount(const QString& token) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _connections.value(token);
}

// The release stays in force for the token: made before the upload, it lets both confirmations go
// out without a wait, and later uploads are not held either.
void FerrixGateway::releaseConfirmation(const QString& token)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _releasedConfirmations.insert(token);
}

bool FerrixGateway::confirmationReleased(const QString& token) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _releasedConfirmations.contains(token);
}

void FerrixGateway::setAcceptHeld(bool held)
{
    _acceptHeld = held;
}

void FerrixGateway::record(const QString& token, const QString& line)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _received[token].append(line);
}

bool FerrixGateway::stopping() const
{
    return _stop;
}

void FerrixGateway::acceptLoop()
{
    while (!_stop) {
        if (_acceptHeld) {
            sleepMs(10);
            continue;
        }
        std::set<UDTSOCKET> readable;
        UDT::epoll_wait(_eid, &readable, nullptr, PollMs);
        // Every pass drains the queue, event or not: a connection is never left waiting on a
        // notification that the library did not give.
        while (!_stop) {
            sockaddr_in peer;
            int length = sizeof(peer);
            const int socket = UDT::accept(_listener, reinterpret_cast<sockaddr*>(&peer), &length);
            if (socket == UDT::INVALID_SOCK)
                break;
            setBlocking(socket);
            // The socket is listed and its thread started under one lock, so the session cannot
            // look for its entry before it is there. Finished threads stay in _sessions until
            // close() joins them.
            std::lock_guard<std::mutex> lock(_mutex);
            _openSockets.push_back(socket);
            _sessions.emplace_back([this, socket] { serve(socket); });
        }
    }
}

void FerrixGateway::serve(int socket)
{
    GatewayStream stream(socket, _stop);
    std::string bytes;
    ferrix::Connect connect;
    // When the first frame is broken or is no Connect message, nothing is recorded or answered and
    // the socket is simply closed below.
    if (stream.readFrame(bytes) && connect.ParseFromString(bytes)) {
        const QString token = QString::fromUtf8(connect.token().data(), int(connect.token().size()));
        record(token, QStringLiteral("Connect totalBytes=%1").arg(connect.totalbytes()));
        bool known = false;
        Script script;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            known = _scripts.contains(token);
            script = _scripts.value(token);
            if (known)
                ++_connections[token];
        }
        // A script whose file does not exist yet gives 0, which is how a fresh upload begins.
        const qint64 held = known ? QFileInfo(script.path).size() : 0;

        ferrix::ConnectRes answer;
        answer.set_status(known && script.fault != RefuseToken ? ferrix::ConnectRes::OK
                                                               : ferrix::ConnectRes::BAD_TOKEN);
        answer.set_availablebytes(script.fault == NegativeAvailable ? -5 : held);

        switch (known ? script.fault : NoFault) {
        case ConnectResWithoutCount: {
            const char raw[] = {0x02, 0x08, 0x00}; // status OK and nothing else
            stream.sendAll(raw, sizeof(raw));
            stream.waitForClose();
            break;
        }
        case LongLengthPrefix: {
            const char raw[] = {char(0x80), char(0x80), char(0x80), char(0x80), char(0x80), char(0x80), 0x01};
            stream.sendAll(raw, sizeof(raw));
            stream.waitForClose();
            break;
        }
        case HugeLengthPrefix: {
            // Read the way readFrame() does, the last byte is shifted by 7 * 4 = 28 bits, which
            // makes the length 1 << 28, or 268435456.
            const char raw[] = {char(0x80), char(0x80), char(0x80), char(0x80), 0x01};
            stream.sendAll(raw, sizeof(raw));
            stream.waitForClose();
            break;
        }
        case TruncatedMessage: {
            const char raw[] = {0x0A, 0x08, 0x00, 0x18};
            stream.sendAll(raw, sizeof(raw));
            // There is no waitForClose() here: after a short pause the session closes from its own
            // side, leaving the client with an unfinished message.
            sleepMs(100);
            break;
        }
        default:
            stream.sendMessage(answer);
            if (answer.status() == ferrix::ConnectRes::OK && stream.readFrame(bytes)) {
                ferrix::Upload upload;
                ferrix::Download download;
                // Only an Upload has availableBytes: a Download parses as an incomplete one.
                if (upload.ParsePartialFromString(bytes) && upload.IsInitialized()) {
                    record(token, QStringLiteral("Upload offset=%1 availableBytes=%2")
                                      .arg(upload.offset())
                                      .arg(upload.availablebytes()));
                    serveUpload(socket, token, script, upload.offset(), upload.availablebytes());
                } else if (download.ParseFromString(bytes)) {
                    record(token, QStringLiteral("Download offset=%1").arg(download.offset()));
                    serveDownload(socket, token, script, download.offset());
                }
            } else {
                stream.waitForClose();
            }
            break;
        }
    }

    // Whichever side takes the socket off the list closes it: if close() emptied the list first,
    // this session leaves the socket alone. The lock is dropped before UDT::close, which may
    // linger for seconds.
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto open = std::find(_openSockets.begin(), _openSockets.end(), socket);
        mine = open != _openSockets.end();
        if (mine)
            _openSockets.erase(open);
    }
    // Lingers until the client has taken the last bytes (bounded by the linger set on accept).
    if (mine)
        UDT::close(socket);
}

void FerrixGateway::serveUpload(int socket, const QString& token, const Script& script, qint64 offset,
                                qint64 length)
{
    GatewayStream stream(socket, _stop);
    QFile file(script.path);
    // An upload can only append: with 600 bytes in the file the offset must be 600. ReadWrite
    // creates a missing file and does not truncate an existing one.
    if (!file.open(QIODevice::ReadWrite) || offset != file.size() || length < 0) {
        record(token, QStringLiteral("rejected upload"));
        return;
    }
    file.seek(offset);
    // Confirmed counts are positions in the whole file, not bytes of this connection.
    auto confirm = [&stream](qint64 count) {
        ferrix::UploadRes answer;
        answer.set_confirmedbytes(count);
        return stream.sendMessage(answer);
    };

    std::vector<char> buffer(DataBlock);
    const qint64 end = offset + length;
    qint64 stored = offset;
    qint64 lastConfirmed = offset;
    while (stored < end) {
        qint64 wanted = std::min<qint64>(DataBlock, end - stored);
        // With offset 600 and dropAfter 100, wanted is at most 100 and reaches 0 once stored is
        // 700, which ends the loop.
        if (script.fault == DropMidStream)
            wanted = std::min(wanted, offset + script.dropAfter - stored);
        if (wanted <= 0)
            break;
        // Data is written as it arrives, so what came before a broken connection stays in the file
        // and a later Connect is offered the larger count.
        const int count = stream.recvSome(buffer.data(), int(wanted));
        if (count <= 0)
            return;
        if (file.write(buffer.data(), count) != count)
            return;
        stored += count;
        // Scripts with a fault get no interim confirmations, so theirs are the only ones the
        // client sees. The last block is left to the final confirmation.
        if (script.fault == NoFault && stored - lastConfirmed >= ConfirmEvery && stored < end) {
            file.flush();
            confirm(stored);
            lastConfirmed = stored;
        }
    }
    file.flush();
    // Recorded before the final confirmation is sent, so whoever has seen that confirmation also
    // finds this line in received().
    record(token, QStringLiteral("stored %1").arg(stored));

    switch (script.fault) {
    case DropMidStream:
        closeNow(socket);
        return;
    case StallData:
        stream.waitForClose();
        return;
    case HeldConfirmation:
        // For offset 600 and length 400 this confirms 800, and 1000 follows after the release.
        confirm(offset + length / 2);
        while (!stopping() && !confirmationReleased(token))
            sleepMs(10);
        confirm(stored);
        break;
    case ConfirmBeyondSize:
        confirm(stored + 100);
        break;
    case NegativeConfirmation:
        confirm(-1);
        break;
    case BadConfirmation: {
        const char raw[] = {0x02, 0x10, 0x01}; // an unknown field only: confirmedBytes is missing
        stream.sendAll(raw, sizeof(raw));
        break;
    }
    default:
        confirm(stored);
        break;
    }
    stream.waitForClose();
}

void FerrixGateway::serveDownload(int socket, const QString& token, const Script& script, qint64 offset)
{
    GatewayStream stream(socket, _stop);
    QFile file(script.path);
    // An offset past the end is not rejected: with a file of 1000 bytes, offset 600 leaves 400 to
    // send and offset 1200 leaves 0, an empty offer. Only a negative offset or a file that cannot
    // be opened or positioned is.
    if (!file.open(QIODevice::ReadOnly) || offset < 0 || !file.seek(std::min(offset, file.size()))) {
        record(token, QStringLiteral("rejected download"));
        return;
    }
    const qint64 remaining = std::max<qint64>(file.size() - offset, 0);
    ferrix::DownloadRes answer;
    answer.set_availablebytes(script.fault == OfferTooMuch ? remaining + 1000 : remaining);
    if (!stream.sendMessage(answer))
        return;
    if (script.fault == StallData) {
        stream.waitForClose();
        return;
    }

    // The amount follows the file and not the offer, so under OfferTooMuch the client gets the
    // real bytes and then silence.
    qint64 toSend = remaining;
    if (script.fault == DropMidStream)
        toSend = std::min(toSend, script.dropAfter);
    std::vector<char> buffer(DataBlock);
    while (toSend > 0) {
        const qint64 count = file.read(buffer.data(), std::min<qint64>(DataBlock, toSend));
        if (count <= 0 || !stream.sendAll(buffer.data(), int(count)))
            return;
        toSend -= count;
    }
    if (script.fault == DropMidStream) {
        // Break off without a word once the client has acknowledged every byte sent, so that it
        // holds exactly dropAfter bytes however slowly either side runs.
        int pending = 1;
        while (!stopping() && pending > 0 && UDT::getsockstate(socket) == CONNECTED) {
            int size = sizeof(pending);
            if (UDT::getsockopt(socket, 0, UDT_SNDDATA, &pending, &size) == UDT::ERROR)
                break;
            if (pending > 0)
                sleepMs(10);
        }
        closeNow(socket);
        return;
    }
    stream.waitForClose();
}
