#pragma once

#include "Networking/DataPath/TransferAction.h"
#include "Networking/MTServices/GetSignedDownloadUrl.h"
#include "Networking/TransferClient/PendingRequests.h"
#include "utils/shipworks_global.h"

#include <QObject>

#include <map>
#include <memory>
#include <mutex>

class MTServices;
class QNetworkAccessManager;

// The network tests' transfers: storage uploads and downloads of a generated test file, with no
// transfer, stored file or progress batcher behind them. Reported through the test signals
// only; a finished test action is forgotten. Part of the transfer client, which relays the
// signals; lives in the GUI thread.
class SHIPWORKS_AUTOTEST_EXPORT NetworkTestTransfers : public QObject {
    Q_OBJECT
public:
    NetworkTestTransfers(MTServices* services, QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~NetworkTestTransfers() override;

    // One more upload action for the test file (registered first when it has no fileId). False,
    // and no action, when every part of the registered file is stored or under way.
    bool startTestUpload(TransferFileDataPtr file);
    // The download of a file an upload test left.
    void startTestDownload(TransferFileDataPtr file);
    // Aborts the file's pending request, else its recorded actions; false when it has neither.
    bool abort(const TransferFileDataPtr& file);

signals:
    void testActionError(TransferFileDataPtr i_file, uint i_code, QString i_text);
    // In the thread of the action that reports; a multipart upload's done value is a delta.
    void testActionProgress(TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                            TransferFileData::PerformanceData i_performance);
    void testActionFinished(TransferFileDataPtr i_file);

private:
    using ActionPtr = std::shared_ptr<TransferAction>;
    using Actions = std::map<TransferAction*, ActionPtr>;

    void connectTestAction(TransferAction* action);
    void recordTestAction(const TransferFileDataPtr& file, const ActionPtr& action);
    void testActionEnded(const TransferFileDataPtr& file, TransferAction* action);
    // A client test error ends the attempt: the error, then the end.
    void failTest(const TransferFileDataPtr& file, const QString& text);
    void testRegistrationAnswered(const std::weak_ptr<TransferFileData>& weak, QObject* request,
                                  const QVariant& result, int error, const QString& errorString);
    void testDownloadAnswered(const std::weak_ptr<TransferFileData>& weak, QObject* request,
                              const GetSignedDownloadUrl::Response& response);

    QNetworkAccessManager* m_manager;
    MTServices* m_services;
    // The actions of each test file, kept until they end.
    std::map<TransferFileDataPtr, Actions> m_actions;
    std::mutex m_lock;
    PendingRequests m_requests;
};
