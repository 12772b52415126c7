#pragma once

#include "Networking/DataPath/HTTPAction.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <map>
#include <memory>
#include <set>
#include <vector>

class GetSignedUploadUrls;
class MTServices;
class ChunkedUploadFile;

// One part of an S3 multipart upload: picks the next part that is neither stored nor in flight,
// asks the middle tier for its signed URL (unless the owner holds one), sends it with one PUT
// streamed from the file and stores its ETag in the file's uploadedParts. The owner runs several
// of these side by side; they share the file's partsInFlight and uploadedParts. The part PUT
// streams from the file on a thread of its own; the signed-URL requests go through MTServices.
class SHIPWORKS_AUTOTEST_EXPORT HTTPS3Upload : public HTTPAction {
    Q_OBJECT
public:
    // The largest object S3 stores: 5 TiB.
    static constexpr qint64 MaxFileBytes = 5497558138880LL;
    // A part PUT whose body moves no byte and that gets no answer for this long has stalled.
    static constexpr int StallTimeoutMs = 10000;

    struct PartWindow {
        qint64 begin = 0;
        qint64 size = 0;
    };

    HTTPS3Upload(QNetworkAccessManager* manager, MTServices* services, bool isK7Transfer, QObject* parent = nullptr);
    ~HTTPS3Upload() override;

    // With a part number of 1 or more, sends that part to the given signed URL; with 0, picks the
    // next part and fetches its URL.
    bool start(const TransferFileDataPtr& file, int partNumber, const QString& url) override;
    bool start(const TransferFileDataPtr& file) override;
    void abort() override;

    // Where a part lies in the file; 64-bit throughout, parts may exceed 2 GiB.
    static PartWindow partWindow(qint64 totalBytes, qint64 partSize, int partsCount, bool isMultiPart, int part);
    // The number of entries of uploadedParts that name a part of the layout.
    static int storedPartsCount(const QVariantMap& uploadedParts, int partsCount);
    // Whether a part of the registered file is neither stored nor in flight: only then has a new
    // action something to send.
    static bool hasPartLeftToSend(const TransferFileData& file);

signals:
    // The middle tier no longer knows the file: its parts and done bytes were forgotten (the
    // file's transferredBytes is 0). The owner's count of the file's bytes starts again at 0;
    // parts of the forgotten upload that are still under way report no more bytes.
    void multipartReset(TransferFileDataPtr i_file);

protected:
    virtual int stallTimeoutMs() const;
    // How many parts of one file may be in flight at once.
    virtual int concurrentRequests() const;

    void continueOverHttp() override;

private:
    bool initialiseUpload(const TransferFileDataPtr& file);
    bool layoutIsSound() const;
    void queueFirstGap();
    void upload();
    void getNextPartsUrl();
    void partsUrlAnswered(GetSignedUploadUrls* request, int part, const QVariant& data, int error,
                          const QString& errorText);
    void uploadPart(int part, const QString& url);
    void partProgress(qint64 sent);
    void partAnswered(QNetworkReply* reply, int part);
    void partUploaded(const int part, const QNetworkReply* reply, const qint64 sent);
    void partStalled();
    void takePart(int part);
    void releasePart(int part);
    bool nothingUnderWay() const;
    // Another action reset the file, or it was registered anew: this action's parts and URLs
    // belong to an upload that is gone.
    bool registrationChanged() const;

    MTServices* _services;
    std::set<QNetworkReply*> _partReplies;
    std::map<GetSignedUploadUrls*, int> _urlRequests; // and the part each asks for
    int _partsCount = 1;
    int _uploadedCount = 0;
    qint64 _partSize = 0;
    QString _fileId;
    QString _bucketId;
    int _nextPart = 1;
    QVariantMap _uploadedParts;
    std::vector<int> _redoParts;
    bool _isK7Transfer;
    bool _isMultiPart = false;

    std::set<int> _ownParts; // what this action put into the file's partsInFlight
};
