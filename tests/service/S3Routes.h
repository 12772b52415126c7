#pragma once

#include "ServiceStandIn.h"

#include <httplib.h>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// S3-style storage of the stand-in with the middle-tier routes that register, sign, complete and
// cancel its uploads. Ids in paths are single segments ("%2F" stays inside an id); an id
// that is unknown, or registered through the other family, is answered 404.
//   POST   /v2/transfers/kelbox/files/upload        K7 registration ("x-k7-agency" required)
//   POST   /v2/transfers/s3/files/upload            peer-to-peer registration ("bucketId" required)
//          both answer {"fileId", "isMultipart", "partSize", "parts", "urlList"} (+ "isS3" for K7);
//          the same file of the same transfer ("transferId", "path", "name", "size") registered
//          again while its upload is neither completed nor expired is refused with 409 and
//          that upload's registration (a part sent again replaces the one stored); a file of a
//          transfer the middle tier does not hold (setTransfersHeld) is refused with 404
//   HEAD   /v2/transfers/s3/file/ID?bucketId=B      "Content-Length" = the bytes stored
//   GET    /v2/transfers/{kelbox|s3}/files/upload/ID?partNumbers=1,2   {"urlList": [{"url", "part"}]}
//   PUT    /v2/transfers/{kelbox|s3}/files/upload/ID   {"partList": [...]} assembles the object;
//                                                   asked again once assembled, answered 200
//   DELETE /v2/transfers/{kelbox|s3}/files/upload/ID   drops the parts and the upload
//   GET    /v2/transfers/kelbox/files/ELEMENT/ID    302 to the object ("x-k7-agency", "transferId")
//   GET    /v2/transfers/s3/files/ID?bucketId=B     302 to the object, "x-hv-protocol: https3" when on
//   PUT    /s3/BUCKET/ID/PART?X-Amz-...             a part through its signed URL, streamed to
//                                                   disk: 200 with "ETag" = the quoted MD5 of the part;
//                                                   a speed test's upload is assembled with its last part
//   GET    /s3/BUCKET/ID/object?X-Amz-...           the assembled object; "Range: bytes=a-b" is
//                                                   answered 206 with "Content-Range"
// Fault switches, for a test that drives the stand-in from outside its process:
//   POST   /stand-in/s3/part-faults   {"kind": "status"|"reset"|"stall"|"hold"|"slow"|"pass",
//                                      "value": n, "count": n} arms a part fault ahead of those
//                                      armed before (count -1: for ever)
//   POST   /stand-in/s3/release       releaseStalls()
//   POST   /stand-in/s3/file-ids      {"length": n} pads the ids of later registrations to n
//                                      characters (a middle tier with long ids; 0: as before; at
//                                      most 7000, ids travel in URLs)
//   GET    /stand-in/s3/counts        {"registrations": n, "parts": n} received so far
// Signed URLs point back at the stand-in over the scheme the middle-tier request came in on.
class S3Routes {
public:
    enum class PartFault {
        Pass,   // lets a part through before the ones that fail
        Status, // answers with status value and stores nothing
        Stall,  // takes the body, then answers nothing until releaseStalls (or 60 s); a release
                // given after the fault was armed counts even when it came before the request
        Hold,   // takes the body, waits for releaseStalls (or 60 s), then answers with status
                // value, or stores the part as usual when value is 0
        Slow,   // reads the body at value bytes a second and stores the part as usual
        Reset,  // takes value bytes of the body (0: half of it), then resets the connection
    };

    // The layout an upload is registered with.
    struct Layout {
        qint64 size = 0;
        qint64 partSize = 0; // 0: the routes' part size
        int parts = 0;       // 0: as many as the size needs
        bool multipart = true;
    };

    static constexpr qint64 DefaultPartSize = 50000000;

    explicit S3Routes(const QString& rootFolder);
    ~S3Routes();
    S3Routes(const S3Routes&) = delete;
    S3Routes& operator=(const S3Routes&) = delete;

    void install(ServiceStandIn& standIn);

    // Part size of later registrations; files up to it are one part and not multipart.
    void setPartSize(qint64 bytes);
    // Registers an upload as the registration routes would; an empty id takes the next free one.
    QString createUpload(const Layout& layout, const QString& bucketId = QString(), bool k7 = false,
                         const QString& id = QString());
    bool hasUpload(const QString& id) const;
    // The registration body as received.
    QJsonObject registration(const QString& id) const;
    // The uploads registered for the files of a transfer ("transferId" as sent).
    QStringList uploadsOf(const QString& transferId) const;
    // The stored parts: part number -> MD5 in hex.
    QMap<int, QByteArray> storedParts(const QString& id) const;
    QString objectPath(const QString& id) const;
    bool isCompleted(const QString& id) const;
    // From now on its part URLs are answered 404 by the middle tier.
    void expire(const QString& id);
    // The signed URL of a part (or of the object, part 0) over the given base address.
    QString signedUrl(const QString& base, const QString& id, int part) const;

    void addPartFault(PartFault kind, int value = 0, int count = 1);
    // Armed ahead of every fault armed before: a standing slow-down stays behind it.
    void addPartFaultFirst(PartFault kind, int value = 0, int count = 1);
    void releaseStalls();
    void setHttps3Protocol(bool on);
    // Sends each answer of an object download at no more than bytesPerSecond (0: at once).
    void setObjectRate(qint64 bytesPerSecond);
    // Answers whose range reaches the object's last byte go at this rate instead (0: at once,
    // -1: as the others), so that a segmented download's last segment ends while others run.
    void setObjectEndRate(qint64 bytesPerSecond);
    // Once the object bytes sent since the last reset reach bytes, answers whose range does not
    // reach the object's last byte go on at one byte a second until releaseStalls (for at most
    // 60 s, then their connection is closed): their readers see them alive, and a segmented
    // download cannot end however long the test takes to stop it. -1: no hold.
    void holdObjectsAfter(qint64 bytes);
    // Object bytes sent since the last reset.
    qint64 objectBytesSent() const;
    // Answers the download routes with 202 and "X-K7-Retry-In" while minutes >= 0.
    void setNotReady(int minutes);
    // The bench moves gigabytes: the stand-in's request log would keep every body.
    void setKeepRequestLog(bool keep);
    // The transfers the middle tier holds (by "transferId" as sent): a file of any other is
    // refused with 404, but for a speed test's. Empty: every transfer counts as held (the storage
    // alone). Kept by reset.
    void setTransfersHeld(std::function<bool(const QString&)> held);
    // Releases everything for good: before the stand-in stops.
    void shutdown();
    // Forgets uploads, faults and settings.
    void reset();

private:
    struct Upload {
        QString id;
        QString bucketId;
        bool k7 = false;
        qint64 size = 0;
        qint64 partSize = 0;
        int parts = 1;
        bool multipart = false;
        bool expired = false;
        bool completed = false;
        std::map<int, QByteArray> etags; // part -> MD5 hex
        QJsonObject registration;
    };
    struct Fault {
        PartFault kind;
        int value;
        int count;
        quint64 releases; // a release after the fault was armed lets it go, even one that came first
    };

    void handleRegister(const httplib::Request& request, bool k7);
    void handleUploadedInfo(const httplib::Request& request);
    void handlePartUrls(const httplib::Request& request, bool k7);
    void handleComplete(const httplib::Request& request, bool k7);
    void handleCancel(const httplib::Request& request, bool k7);
    void handleK7Download(const httplib::Request& request);
    void handleP2PDownload(const httplib::Request& request);
    void handlePartPut(const httplib::Request& request, const ServiceStandIn::BodyReader& readBody);
    void handleObjectGet(const httplib::Request& request);
    // True while the object hold is reached and not released, after waiting up to a second for
    // its release.
    bool objectHeld();
    void handleFaultSwitch(const httplib::Request& request);
    void handleFileIdSwitch(const httplib::Request& request);
    void handleCounts();
    void answerDownload(const httplib::Request& request, const QString& id);
    // The upload that already holds the registration of this body's file; empty when none.
    QString heldRegistrationLocked(const QJsonObject& body, bool k7) const;
    // Joins the stored parts into the object and marks the upload completed; the reason when it
    // cannot.
    QString assemble(const QString& id);

    // The id in the raw target's path at segment index, decoded; empty when the path does not
    // have exactly segmentCount segments.
    static QString idFromTarget(const httplib::Request& request, int index, int segmentCount);
    QString baseFor(const httplib::Request& request) const;
    QByteArray signature(const QString& method, const QString& id, int part) const;
    bool takeFault(Fault& fault);
    void forgetRequests();
    QString folderOf(const QString& id) const;
    QString newIdLocked();
    QString createUploadLocked(const Layout& layout, const QString& bucketId, bool k7, const QString& id);

    const QString m_root;
    ServiceStandIn* m_standIn = nullptr;
    mutable std::mutex m_mutex;
    // One object assembled at a time; taken before m_mutex.
    std::mutex m_assembly;
    std::condition_variable m_released;
    quint64 m_releases = 0;
    bool m_shutdown = false;
    std::map<QString, Upload> m_uploads;
    QList<Fault> m_faults;
    qint64 m_partSize = DefaultPartSize;
    bool m_https3 = false;
    int m_notReadyMinutes = -1;
    qint64 m_objectRate = 0;
    qint64 m_objectEndRate = -1;
    qint64 m_objectBytesSent = 0;
    qint64 m_objectHoldAfter = -1;
    bool m_keepRequestLog = true;
    int m_nextId = 1;
    int m_fileIdLength = 0;
    std::function<bool(const QString&)> m_transfersHeld;
    qint64 m_registrations = 0;
    qint64 m_partPuts = 0;
};
