#pragma once

#include "ServiceStandIn.h"

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <string>

// Storage routes of the stand-in: the data paths of the service over files in a folder.
//   GET  /storage/NAME  ranged ("Range: bytes=a-b" answered 206 with "Content-Range")
//   HEAD /storage/NAME  the stored length as "Content-Length", 404 when nothing is stored
//   PUT  /storage/NAME  with "Content-Range: bytes a-b/total" appends; a chunk that does not
//                       start at the stored length is refused with 416; without the header the
//                       body replaces the file. Bodies go to the file as they arrive.
// Any of them with the query item Upgrade=true is the offer to switch to the UDT gateway:
// answered 305 (with "Location" when one is set) while offers are on; otherwise a GET is
// answered as without it and a PUT with an empty 200, storing nothing.
// Faults are armed per method and taken by the requests in order, one fault per request.
class StorageRoutes {
public:
    enum class FaultKind {
        Pass,         // nothing: lets a request through before the ones that fail
        IgnoreRange,  // answer 200 with the whole file
        StallBody,    // stop after value bytes of the body until releaseStalls (or 60 s); GET and PUT
        CutBody,      // close the connection after value bytes of the body
        Status,       // answer with status value and a short body
        DelayHeaders, // wait value ms before the answer
        HoldAnswer,   // take the request, then answer nothing until releaseStalls (or 60 s)
        SlowAnswer,   // PUT: store the body as usual, then wait value ms before the answer
    };

    // What one GET of a file sent.
    struct Served {
        QByteArray range;   // the "Range" header asked for
        qint64 bodyBytes = 0; // the body that the answer announced
        qint64 sentBytes = 0; // of it, what was sent
        bool complete = false;
    };

    explicit StorageRoutes(const QString& rootFolder);
    ~StorageRoutes();
    StorageRoutes(const StorageRoutes&) = delete;
    StorageRoutes& operator=(const StorageRoutes&) = delete;

    void install(ServiceStandIn& standIn);

    static QString pathFor(const QString& name) { return QStringLiteral("/storage/") + name; }
    QString filePath(const QString& name) const;

    // count -1: every request of the method from now on.
    void addFault(const QByteArray& method, FaultKind kind, qint64 value = 0, int count = 1);
    void clearFaults();
    // Lets every stalled, held or delayed request go on (those that stall later wait again).
    void releaseStalls();
    // Releases everything for good: before the stand-in stops.
    void shutdown();
    // "{name}" in location stands for the requested file's name: each file its own token.
    void setUpgradeOffer(bool on, const QByteArray& location = QByteArray());
    // The bench moves gigabytes: the stand-in's request log would keep every body. Off, the log
    // holds the latest request only, and an uploaded body not at all.
    void setKeepRequestLog(bool keep);

    QList<Served> served() const;
    void clearServed();

private:
    struct Fault {
        QByteArray method;
        FaultKind kind;
        qint64 value;
        int count;
        // The releases counted when the fault was added: any release after that ends its stall,
        // also one that comes before a request takes the fault (as with the storage's parts).
        quint64 releasesAtAdd = 0;
    };

    // name: the file's, from the path.
    void handleGet(const httplib::Request& request, const QString& name);
    void handleHead(const QString& name);
    void handlePut(const httplib::Request& request, const QString& name, const ServiceStandIn::BodyReader& readBody);
    // One upload at a time per file, while its body streams in.
    class FileClaim {
    public:
        FileClaim(StorageRoutes& routes, const QString& path);
        ~FileClaim();
        FileClaim(const FileClaim&) = delete;
        FileClaim& operator=(const FileClaim&) = delete;

    private:
        StorageRoutes& m_routes;
        const QString m_path;
    };
    // Applies status, delay and hold faults; true when the request was answered by one.
    bool takeFault(const QByteArray& method, Fault& fault);
    bool answerFault(const Fault& fault);
    bool upgradeAsked(const httplib::Request& request) const;
    // The offer's answer when offers are on; false (nothing answered) otherwise.
    bool answerOffer(const QString& name);
    // Until releaseStalls or shutdown, at most timeoutMs.
    void waitForRelease(int timeoutMs, quint64 since);
    // Clears the log when it is not kept; returns whether it is.
    bool forgetRequests();

    const QString m_root;
    ServiceStandIn* m_standIn = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    quint64 m_releases = 0;
    bool m_shutdown = false;
    QList<Fault> m_faults;
    QList<Served> m_served;
    bool m_offerUpgrade = false;
    QByteArray m_location;
    bool m_keepRequestLog = true;
    std::mutex m_fileMutex;
    std::condition_variable m_fileFree;
    QSet<QString> m_busyFiles;
};
