#pragma once

#include "Networking/DataPath/TransferFileData.h"
#include "utils/shipworks_global.h"

#include <QPointer>

#include <map>
#include <set>

class MTAuthenticatedServiceRequest;
class QObject;

// The middle-tier request each file waits for, and the files whose answer must start nothing
// because the file was aborted while it was on its way. GUI thread only.
class SHIPWORKS_AUTOTEST_EXPORT PendingRequests {
public:
    // A new request starts afresh: an abort meant for an earlier answer is done with.
    void track(const TransferFileDataPtr& file, MTAuthenticatedServiceRequest* request);
    // The answer of request has come; without the file, every entry of that request (or of a
    // request already gone) is dropped.
    void forget(const TransferFileDataPtr& file, QObject* request);
    bool contains(const TransferFileDataPtr& file) const { return m_requests.count(file) > 0; }
    // True once for a file whose answer was on its way when it was aborted.
    bool takeAbortedAnswer(const TransferFileDataPtr& file);
    // Aborts the file's pending request; false when it has none.
    bool abort(const TransferFileDataPtr& file);

private:
    // A request deletes itself once it has answered, before its queued answer reaches the client.
    std::map<TransferFileDataPtr, QPointer<MTAuthenticatedServiceRequest>> m_requests;
    // Files aborted while the answer of their request was already on its way: that answer must
    // not start anything.
    std::set<TransferFileDataPtr> m_abortedAnswers;
};
