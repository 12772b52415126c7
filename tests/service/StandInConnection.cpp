/*
 * Carries one client connection for httplib, plain or TLS, and keeps the bytes of each request as
 * they arrived. serve() does the handshake and then runs one request after another; read() gives
 * httplib a shortened request line, recordHead() parts head from body, takeRecord() builds the
 * record and restoreTarget() puts the real target back. Request line, headers and body all come
 * out of one buffer that receive() refills. The first write of an answer passes through
 * releaseAnswer(), which may delay or cancel it. Once m_aborted is set, waits, reads and writes
 * fail and the loop ends.
 */
#include "StandInConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {
// Set while serve() runs its request loop, so code called on that thread can find its connection
// through current().
thread_local StandInConnection* t_current = nullptr;

void toIpAndPort(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    ip = text;
}
} // namespace

StandInConnection::StandInConnection(int socket, SSL_CTX* tlsContext, int timeoutMs)
    : m_socket(socket), m_timeoutMs(timeoutMs), m_buffer(new char[bufferBytes])
{
    // A program the test starts must not inherit the connection: its copy would keep the
    // connection open after the stand-in closed it, and the client would wait on it for ever.
    ::fcntl(m_socket, F_SETFD, ::fcntl(m_socket, F_GETFD) | FD_CLOEXEC);
    // Bounds every blocking call (a TLS record that never completes, a client that stops reading).
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A timeoutMs of 2500 gives 2 s and 500000 microseconds.
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string ip;
    get_local_ip_and_port(ip, m_localPort);
    if (tlsContext) {
        m_ssl = SSL_new(tlsContext);
        if (m_ssl)
            SSL_set_fd(m_ssl, m_socket);
        else
            m_aborted = true;
    }
}

StandInConnection::~StandInConnection()
{
    // SSL_shutdown sends close_notify, which tells the client that the data was not cut short, so
    // it has to come before the socket is shut down. OpenSSL's error queue belongs to the thread;
    // entries left in it could be taken for errors of the next connection served there.
    if (m_ssl) {
        if (!m_aborted)
            SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        ERR_clear_error();
    }
    // A graceful end reaches the client also where a child started before the flag above still
    // holds a copy; an aborted connection closes as it always did.
    if (!m_aborted)
        ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
}

void StandInConnection::serve(int keepAliveMs, const RequestProcessor& process)
{
    if (m_ssl && SSL_accept(m_ssl) != 1) {
        ERR_clear_error();
        m_aborted = true; // no close_notify after a failed handshake
        return;
    }
    t_current = this;
    // keepAliveMs limits only the wait for a request to begin; waits within a request use
    // m_timeoutMs. The buffer is not emptied between requests, because it may already hold the
    // start of the next one.
    while (!m_aborted && waitFor(POLLIN, keepAliveMs)) {
        m_consumed.clear();
        m_head.clear();
        m_answered = false;
        m_hold = nullptr;
        m_lineDue = true;
        m_targetReplaced = false;
        bool closed = false;
        const bool ok = process(*this, closed, [this](httplib::Request&) { recordHead(); });
        if (!ok || closed)
            break;
    }
    t_current = nullptr;
}

void StandInConnection::interrupt()
{
    // Shutting the socket down wakes a poll or recv blocked on it. Closing is left to the
    // destructor, so the descriptor number cannot be reused while serve() still works with it.
    m_aborted = true;
    ::shutdown(m_socket, SHUT_RDWR);
}

void StandInConnection::reset()
{
    // A zero linger time makes the close send RST instead of FIN.
    const linger now{1, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    // The RST goes out when the destructor closes the socket; this flag keeps it from sending
    // close_notify and an orderly shutdown first.
    m_aborted = true;
}

StandInConnection* StandInConnection::current()
{
    return t_current;
}

void StandInConnection::recordHead()
{
    // Called by httplib once the request line and headers are read, before the body.
    m_head = m_consumed;
    // From here on m_consumed gathers body bytes only, as takeRecord() expects.
    m_consumed.clear();
}

RecordedRequest StandInConnection::takeRecord(const httplib::Request& request)
{
    RecordedRequest record;
    const QList<QByteArray> lines = m_head.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        if (i == 0) {
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from position 4. Using the first and last space keeps a target with stray
            // spaces in one piece.
            const int first = line.indexOf(' ');
            const int last = line.lastIndexOf(' ');
            record.method = line.left(first);
            record.target = line.mid(first + 1, last - first - 1);
            record.version = line.mid(last + 1);
            continue;
        }
        // Splitting at the first colon leaves a value such as "localhost:80" whole. The blank line
        // that ends the head has no colon and is skipped; repeated headers are kept in order.
        const int colon = line.indexOf(':');
        if (colon > 0)
            record.headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    }
    // httplib has already taken the chunk framing off; other bodies are kept byte for byte.
    const bool chunked = record.header("Transfer-Encoding").toLower().contains("chunked");
    record.body = chunked ? QByteArray::fromStdString(request.body) : m_consumed;
    record.scheme = m_ssl ? "https" : "http";
    record.port = m_localPort;
    std::string clientIp;
    get_remote_ip_and_port(clientIp, record.clientPort);
    return record;
}

bool StandInConnection::releaseAnswer()
{
    if (!m_hold)
        return true;
    // Moved out and cleared before the call, so the hold runs once for an answer however many
    // writes the answer takes.
    const std::function<bool()> hold = std::move(m_hold);
    m_hold = nullptr;
    if (hold())
        return true;
    m_aborted = true;
    return false;
}

bool StandInConnection::answerRaw(const QByteArray& bytes)
{
    if (m_aborted || !releaseAnswer())
        return false;
    // From now on write() swallows what httplib sends as its own answer to this request.
    m_answered = true;
    return sendAll(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool StandInConnection::waitFor(short events, int timeoutMs) const
{
    if (m_aborted)
        return false;
    // Bytes already in our buffer or inside OpenSSL are invisible to poll, which would wait for
    // the client to send more.
    if ((events & POLLIN) && (m_bufferPos < m_bufferSize || (m_ssl && SSL_pending(m_ssl) > 0)))
        return true;
    pollfd entry{m_socket, events, 0};
    int result;
    do {
        result = ::poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    // An error or hang-up also counts as ready; the read or write that follows then reports it.
    return result > 0;
}

bool StandInConnection::is_readable() const
{
    return waitFor(POLLIN, m_timeoutMs);
}

bool StandInConnection::is_writable() const
{
    return waitFor(POLLOUT, m_timeoutMs);
}

// Overwrites the buffer, so call it only when m_bufferPos has reached m_bufferSize. After an end
// or error the buffer is empty.
int StandInConnection::receive()
{
    int received;
    if (m_ssl) {
        received = SSL_read(m_ssl, m_buffer.get(), bufferBytes);
    } else {
        do {
            received = static_cast<int>(::recv(m_socket, m_buffer.get(), bufferBytes, 0));
        } while (received < 0 && errno == EINTR);
    }
    m_bufferPos = 0;
    m_bufferSize = std::max(received, 0);
    return received;
}

void StandInConnection::takeRequestLine()
{
    m_lineDue = false;
    QByteArray line;
    bool whole = false;
    // A line may arrive in several blocks. The length is checked between blocks, so it can pass
    // maxRequestLine by up to one buffer; bytes after the newline stay buffered for the headers.
    while (!whole && line.size() <= maxRequestLine) {
        if (m_bufferPos >= m_bufferSize && (!waitFor(POLLIN, m_timeoutMs) || receive() <= 0))
            break;
        const char* begin = m_buffer.get() + m_bufferPos;
        const char* end = m_buffer.get() + m_bufferSize;
        const char* newline = std::find(begin, end, '\n');
        whole = newline != end;
        const int count = static_cast<int>((whole ? newline + 1 : end) - begin);
        line.append(begin, count);
        m_bufferPos += count;
    }
    m_consumed += line;
    m_lineForHttplib = line;
    m_lineForHttplibPos = 0;
    // "METHOD TARGET VERSION" and its line end; anything else httplib refuses as it is sent.
    const int ending = line.endsWith("\r\n") ? 2 : 1;
    const QByteArray content = line.left(line.size() - ending);
    const int first = content.indexOf(' ');
    const int second = first < 0 ? -1 : content.indexOf(' ', first + 1);
    // Requires a complete line with a method, a target that is not empty and exactly two spaces.
    // Otherwise httplib gets the line unchanged and m_targetReplaced stays false.
    if (!whole || first <= 0 || second <= first + 1 || content.indexOf(' ', second + 1) >= 0)
        return;
    const QByteArray target = content.mid(first + 1, second - first - 1);
    const int query = target.indexOf('?');
    m_target = target.toStdString();
    // The false leaves a plus sign in the path as it is instead of turning it into a space.
    m_path = httplib::detail::decode_url(target.left(query < 0 ? target.size() : query).toStdString(), false);
    m_targetReplaced = true;
    // httplib limits the length of a target, so it sees "/" in place of the path. "GET /a%20b?x=1
    // HTTP/1.1" becomes "GET /?x=1 HTTP/1.1", with "/a b" kept in m_path. The query stays, since
    // httplib parses the parameters from it.
    m_lineForHttplib = content.left(first + 1) + '/' + (query < 0 ? QByteArray() : target.mid(query))
                       + content.mid(second) + line.right(ending);
}

// Until this is called, request.path is just "/" for a replaced line, so it has to come before
// anything that looks at the path.
void StandInConnection::restoreTarget(httplib::Request& request) const
{
    if (!m_targetReplaced)
        return;
    request.target = m_target;
    request.path = m_path;
}

ssize_t StandInConnection::read(char* ptr, size_t size)
{
    if (m_aborted)
        return -1;
    // Done on the first read of each request, since serve() sets m_lineDue again every time.
    if (m_lineDue)
        takeRequestLine();
    if (m_lineForHttplibPos < m_lineForHttplib.size()) {
        // Its bytes as sent are in m_consumed already.
        const int left = m_lineForHttplib.size() - m_lineForHttplibPos;
        const int count = static_cast<int>(std::min<size_t>(size, static_cast<size_t>(left)));
        std::memcpy(ptr, m_lineForHttplib.constData() + m_lineForHttplibPos, static_cast<size_t>(count));
        m_lineForHttplibPos += count;
        return count;
    }
    if (m_bufferPos >= m_bufferSize) {
        if (!waitFor(POLLIN, m_timeoutMs))
            return -1;
        const int received = receive();
        // Plain sockets report an error as -1 and an orderly end as 0; with TLS both are reported
        // as the end of the stream.
        if (received <= 0)
            return received < 0 && !m_ssl ? -1 : 0;
    }
    const int count = static_cast<int>(std::min<size_t>(size, static_cast<size_t>(m_bufferSize - m_bufferPos)));
    std::memcpy(ptr, m_buffer.get() + m_bufferPos, static_cast<size_t>(count));
    m_bufferPos += count;
    m_consumed.append(ptr, count);
    return count;
}

bool StandInConnection::readBody(qint64 length, const std::function<bool(const char* data, size_t size)>& sink,
                                 bool keepInRecord)
{
    // The space is reserved only if the record stays within the int size of a QByteArray.
    if (keepInRecord && length > 0 && length < INT_MAX - m_consumed.size())
        m_consumed.reserve(m_consumed.size() + static_cast<int>(length));
    qint64 left = length;
    while (left > 0) {
        if (m_aborted || (m_bufferPos >= m_bufferSize && (!waitFor(POLLIN, m_timeoutMs) || receive() <= 0)))
            return false;
        // Never takes more than the body: with 10 bytes left and 16 buffered, 6 stay for the next
        // request.
        const int count = static_cast<int>(std::min<qint64>(left, m_bufferSize - m_bufferPos));
        const char* block = m_buffer.get() + m_bufferPos;
        if (keepInRecord)
            m_consumed.append(block, count);
        if (sink && !sink(block, static_cast<size_t>(count)))
            return false;
        m_bufferPos += count;
        left -= count;
    }
    return true;
}

ssize_t StandInConnection::write(const char* ptr, size_t size)
{
    if (m_aborted || !releaseAnswer())
        return -1;
    // Claiming success lets httplib finish the request normally.
    if (m_answered)
        return static_cast<ssize_t>(size); // the raw answer went out already
    return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool StandInConnection::sendAll(const char* data, size_t size)
{
    while (size > 0) {
        // SSL_write takes its length as an int, so larger data goes out in several rounds.
        const size_t chunk = std::min<size_t>(size, INT_MAX);
        ssize_t sent;
        if (m_ssl) {
            sent = SSL_write(m_ssl, data, static_cast<int>(chunk));
        } else {
            do {
                // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
                // SIGPIPE and end the program.
                sent = ::send(m_socket, data, chunk, MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
        }
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void StandInConnection::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Stays -1, and ip unchanged, if the socket no longer has a peer.
    port = -1;
    if (getpeername(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        toIpAndPort(address, ip, port);
}

void StandInConnection::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = -1;
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        toIpAndPort(address, ip, port);
}
