#pragma once

#include "RecordedRequest.h"

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// One accepted client connection, plain or TLS, as the stream that httplib parses requests
// from and writes answers to. It keeps the bytes httplib consumed, so the request line and the
// headers can be recorded exactly as sent, and it lets a handler answer with raw bytes, close
// without an answer, or cut an answer short.
class StandInConnection : public httplib::Stream {
public:
    using RequestProcessor = std::function<bool(httplib::Stream& stream, bool& connectionClosed,
                                                const std::function<void(httplib::Request&)>& setup)>;

    // Takes over the socket (closed by the destructor). tlsContext is null for plain HTTP.
    StandInConnection(int socket, SSL_CTX* tlsContext, int timeoutMs);
    ~StandInConnection() override;
    StandInConnection(const StandInConnection&) = delete;
    StandInConnection& operator=(const StandInConnection&) = delete;

    // Runs the TLS handshake (nothing for plain HTTP), then requests one after the other until
    // the client closes, the connection stays idle for keepAliveMs, or a handler ends it.
    void serve(int keepAliveMs, const RequestProcessor& process);
    // From any thread: ends the connection at once.
    void interrupt();

    // The connection whose request the calling thread is handling.
    static StandInConnection* current();

    // The current request's line and headers as sent, and its body bytes.
    RecordedRequest takeRecord(const httplib::Request& request);
    // Puts the current request's target and decoded path as sent into request. httplib reads
    // the request line with "/" in place of the path (the query stays): its own routing matches
    // std::regex patterns over the whole path, which recurses once per character, and it refuses
    // a request line over 8 KiB. A line over maxRequestLine reaches it as sent.
    void restoreTarget(httplib::Request& request) const;

    // Reads the current request's body of length bytes past httplib, in large blocks, handing
    // each to sink (none: dropped); keepInRecord false leaves them out of the record. False when
    // the connection ends first or sink refuses a block.
    bool readBody(qint64 length, const std::function<bool(const char* data, size_t size)>& sink, bool keepInRecord);

    // Writes raw answer bytes; httplib's own answer to this request is then discarded.
    bool answerRaw(const QByteArray& bytes);
    // The current request's answer, raw or httplib's, waits for hold before its first byte
    // goes out; when hold returns false it is never sent and the connection closes.
    void holdAnswer(std::function<bool()> hold) { m_hold = std::move(hold); }
    // Closes without anything further (after answerRaw: an answer cut short).
    void abort() { m_aborted = true; }
    // Closes with a reset (RST), as a connection torn down in the network.
    void reset();

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    using httplib::Stream::write;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_socket; }

private:
    bool waitFor(short events, int timeoutMs) const;
    // Applies the hold of the current answer once; false when the answer must not go out.
    bool releaseAnswer();
    // Refills the used-up buffer: what recv or SSL_read returned.
    int receive();
    bool sendAll(const char* data, size_t size);
    void recordHead();
    // Reads the request line that httplib is about to read, keeps its target, and lines up what
    // httplib reads instead.
    void takeRequestLine();

    int m_socket;
    SSL* m_ssl = nullptr;
    int m_timeoutMs;
    std::atomic<bool> m_aborted{false};
    bool m_answered = false;
    std::function<bool()> m_hold;
    // Large enough that a body of gigabytes takes few system calls.
    static constexpr int bufferBytes = 256 * 1024;
    std::unique_ptr<char[]> m_buffer;
    int m_bufferSize = 0;
    int m_bufferPos = 0;
    QByteArray m_consumed; // what httplib read of the current request so far, as sent
    QByteArray m_head;
    static constexpr int maxRequestLine = 1024 * 1024;
    bool m_lineDue = false;    // a request starts: its line is not read yet
    QByteArray m_lineForHttplib;
    int m_lineForHttplibPos = 0;
    bool m_targetReplaced = false;
    std::string m_target;
    std::string m_path;
    int m_localPort = 0;
};
