#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A ferrix gateway on libudt for tests and benches: answers the handshake, takes uploads and
// serves downloads from files, each token with a script of its own. A token without a script
// is refused with BAD_TOKEN.
class FerrixGateway {
public:
    enum Fault {
        NoFault,
        RefuseToken,            // BAD_TOKEN although the token is known
        ConnectResWithoutCount, // a ConnectRes lacking its required availableBytes
        LongLengthPrefix,       // six prefix bytes with the high bit set instead of ConnectRes
        HugeLengthPrefix,       // a 5-byte prefix announcing about 256 MiB, then silence
        TruncatedMessage,       // a prefix announcing 10 bytes, 3 of them, then the connection closes
        NegativeAvailable,      // ConnectRes offers a negative count
        HeldConfirmation,       // uploads: confirms half at once, the rest after releaseConfirmation()
        StallData,              // answers the request, then neither sends nor confirms anything
        DropMidStream,          // closes the connection after dropAfter bytes of data (downloads: once
                                // the client has acknowledged them all)
        OfferTooMuch,           // DownloadRes offers more bytes than remain of the file
        ConfirmBeyondSize,      // uploads: confirms more bytes than the file has
        NegativeConfirmation,   // uploads: confirms a negative count
        BadConfirmation,        // uploads: an UploadRes that does not parse
    };

    struct Script {
        // Uploads store into this file, downloads are served from it; its size is the count the
        // gateway holds.
        QString path;
        Fault fault = NoFault;
        qint64 dropAfter = 0; // DropMidStream: data bytes to move before the drop
    };

    FerrixGateway();
    ~FerrixGateway();

    // Listens on host (an IPv4 address) and port (0: any free port).
    bool listen(const QString& host = QStringLiteral("127.0.0.1"), quint16 port = 0);
    void close();
    QString host() const;
    quint16 port() const;

    void setScript(const QString& token, const Script& script);
    // What the gateway received for the token, one line per message, e.g. "Connect totalBytes=10",
    // "Upload offset=0 availableBytes=10", "Download offset=600".
    QStringList received(const QString& token) const;
    int connectionCount(const QString& token) const;
    // HeldConfirmation: lets the gateway send the token's last confirmation.
    void releaseConfirmation(const QString& token);
    // While held, the accept thread takes no connection, as if a loaded machine had not run it
    // yet; clients still complete their handshakes and queue up meanwhile.
    void setAcceptHeld(bool held);

private:
    void acceptLoop();
    void serve(int socket);
    void serveUpload(int socket, const QString& token, const Script& script, qint64 offset, qint64 length);
    void serveDownload(int socket, const QString& token, const Script& script, qint64 offset);
    void record(const QString& token, const QString& line);
    bool stopping() const;
    bool confirmationReleased(const QString& token) const;

    mutable std::mutex _mutex;
    QHash<QString, Script> _scripts;
    QHash<QString, QStringList> _received;
    QHash<QString, int> _connections;
    QSet<QString> _releasedConfirmations;
    std::vector<int> _openSockets;
    std::vector<std::thread> _sessions;

    std::atomic<bool> _stop{false};
    std::atomic<bool> _acceptHeld{false};
    int _listener = -1;
    int _eid = -1;
    QString _host;
    quint16 _port = 0;
    std::thread _acceptThread;
};
