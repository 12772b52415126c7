#pragma once

#include "Networking/DataPath/ChunkedUploadFile.h"
#include "Networking/DataPath/HTTPAction.h"
#include "utils/shipworks_global.h"

#include <QPointer>

#include <memory>

// Resumable chunked upload of one file: a HEAD request learns how much the server already holds,
// then the rest goes in PUT requests of at most one chunk each, every one naming its byte range.
class SHIPWORKS_AUTOTEST_EXPORT HTTPUpload : public HTTPAction {
    Q_OBJECT
public:
    using ChunkedUploadFile = ::ChunkedUploadFile;

    static constexpr qint64 DefaultChunkBytes = 52428800;
    // A PUT whose body moves no byte and that gets no answer for this long has stalled.
    static constexpr int StallTimeoutMs = 10000;

    HTTPUpload(QNetworkAccessManager* manager, TransferProtocol mode, QObject* parent = nullptr);
    ~HTTPUpload() override;

    using TransferAction::start;
    bool start(const TransferFileDataPtr& file) override;

    // The resume point in a HEAD answer's "Content-Length": leading blanks skipped, then the
    // decimal digits up to the first other character; 0 when there are none.
    static qint64 parseStoredLength(const QByteArray& header);

protected:
    // Configured chunk cap; 0 or less means the built-in size.
    virtual qint64 uploadChunkSize() const;
    virtual int stallTimeoutMs() const;

    void continueOverHttp() override;

private:
    void queryOffset();
    void offsetAnswered();
    void upload(qint64 offset);
    void chunkProgress(qint64 offset, qint64 sent);
    void chunkAnswered(qint64 first, qint64 last);
    void stalled();
};
