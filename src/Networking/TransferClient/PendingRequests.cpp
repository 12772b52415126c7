/*
 * Keeps the request under way for each file and remembers which files were aborted, so that an
 * answer already on its way can still be treated as cancelled. track() begins a request, forget()
 * ends it, and takeAbortedAnswer() reads and clears the mark.
 */
#include "Networking/TransferClient/PendingRequests.h"

#include "Networking/MTServices/CompleteUploadRequest.h"
#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QDebug>

void PendingRequests::track(const TransferFileDataPtr& file, MTAuthenticatedServiceRequest* request)
{
    // A mark left by an earlier request would make the new one's answer count as aborted.
    m_abortedAnswers.erase(file);
    m_requests[file] = request;
}

void PendingRequests::forget(const TransferFileDataPtr& file, QObject* request)
{
    if (file) {
        m_requests.erase(file);
        return;
    }
    // Without the file there is no key to look up, so the entry is found by its request; entries
    // whose request is gone are removed too.
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->second.isNull() || it->second.data() == request)
            it = m_requests.erase(it);
        else
            ++it;
    }
}

bool PendingRequests::takeAbortedAnswer(const TransferFileDataPtr& file)
{
    return m_abortedAnswers.erase(file) > 0;
}

bool PendingRequests::abort(const TransferFileDataPtr& file)
{
    const auto request = m_requests.find(file);
    if (request == m_requests.end())
        return false;
    if (request->second.isNull()) {
        // Answered already: the answer on its way reports the file as aborted.
        m_abortedAnswers.insert(file);
    } else if (qobject_cast<CompleteUploadRequest*>(request->second.data())) {
        qDebug() << "TransferClient::abort ignored abort for complete request (workaround before state of "
                    "complete in db will be introduced)";
    } else {
        m_abortedAnswers.insert(file);
        request->second->abort();
    }
    return true;
}
