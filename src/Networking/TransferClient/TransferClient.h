#pragma once

#include "Networking/DataPath/TransferAction.h"
#include "Networking/TransferClient/ClientFile.h"
#include "Networking/TransferClient/FileExistsChoices.h"
#include "Networking/TransferClient/PendingRequests.h"
#include "utils/shipworks_global.h"

#include <QElapsedTimer>
#include <QObject>
#include <QUrl>

#include <map>
#include <memory>
#include <mutex>
#include <set>

class MTServices;
class NetworkTestTransfers;
class QNetworkAccessManager;
class TransferFoldersManager;
class TransferProgress;

// The one place where the files of the transfers meet the data path: registers a file with the
// middle tier, picks the kind of action, follows every action to its end and turns each end into
// a verdict. Lives in the GUI thread; progress arrives on the actions' own threads.
class SHIPWORKS_AUTOTEST_EXPORT TransferClient : public QObject {
    Q_OBJECT
public:
    struct Result {
        bool aborted = false;
        bool failed = false;
        bool retry = false;
        // Storage does not hold the file yet: it waits for its sender's next report.
        bool awaitSender = false;
    };

    struct FileState {
        qint64 startBytes = 0;
        qint64 speed = 0;
        qint64 sampleBytes = 0;
        // Started at the file's first reported bytes: the wait for a registration or a
        // connection is no part of its speed.
        QElapsedTimer sampleTime;
        std::map<TransferAction*, std::shared_ptr<TransferAction>> actions;
        int errorSeen = 0;
        int pendingListeners = 0;
        qint64 doneBytes = 0;
        qint64 totalBytes = 0;
    };

    TransferClient(MTServices* services, QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~TransferClient() override;

    void startUpload(ClientFilePtr file, TransferProtocol protocolWanted);
    void startDownload(ClientFilePtr file, TransferProtocol protocolWanted, QUrl url = QUrl());
    void reportMTerror(ClientFilePtr file, uint error, QString text);
    // reason: why the file stops, for the actions' error text; empty for the user's cancel.
    bool abort(TransferFileDataPtr file, const QString& reason = QString());
    // Bytes a second of the file's running actions as last sampled; -1 when none runs.
    qint64 currentSpeed(const TransferFileDataPtr& file) const;

    // The network tests (run by NetworkTestTransfers): one more upload action for the test file
    // (registered first when it has no fileId; false, and none, when every part of the registered
    // file is stored or under way), or the download of a file an upload test left. Reported
    // through the test signals only; abort also stops a test file.
    bool startTestUpload(TransferFileDataPtr file);
    void startTestDownload(TransferFileDataPtr file);

    // Existing target files of downloads.
    bool shouldShowFileExistsDialog(ClientFilePtr file) const;
    void clearPendingFileExistsChoicesForTransfer(QString uniqueId);
    // Sign-out: no question of the old session may be answered.
    void dropPendingFileExistsChoices();

    // The verdict of a middle-tier failure.
    static Result verdictOfMTerror(uint error);
    // The key under which a non-K7 upload is stored.
    static QString s3FileUrl(const TransferFileData& file, const QString& relativePath);
    // The number of parts of a registered file that are neither stored nor in flight.
    static int freeParts(const TransferFileData& file);

public slots:
    void handleFileExistsUserChoice(QString filePath, QString choice);

signals:
    void finished(ClientFilePtr i_file, TransferClient::Result i_result);
    void error(ClientFilePtr i_file, uint i_code, QString i_text);
    void testActionError(TransferFileDataPtr i_file, uint i_code, QString i_text);
    // In the thread of the action that reports; a multipart upload's done value is a delta.
    void testActionProgress(TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                            TransferFileData::PerformanceData i_performance);
    void testActionFinished(TransferFileDataPtr i_file);

private slots:
    void actionProgress(TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                        TransferFileData::PerformanceData i_performance);
    void actionError(TransferFileDataPtr i_file, uint i_code, QString i_text);
    void actionFinished(TransferFileDataPtr i_file, int i_errorCode, QString i_errorString);
    void actionUpgrade(TransferFileDataPtr i_file, QUrl i_url, QUrl i_info, QByteArray i_encryptionKey);
    void multipartReset(TransferFileDataPtr i_file);
    void upgradeDeclined(TransferFileDataPtr i_file);

private:
    friend class TransferProgress;
    using ActionPtr = std::shared_ptr<TransferAction>;

    void registerUpload(const ClientFilePtr& file, TransferProtocol protocol);
    void registerFile(const ClientFilePtr& file, TransferProtocol protocol);
    void registerDownload(const ClientFilePtr& file, TransferProtocol protocol);
    void upload(bool waitForRegistration, const ClientFilePtr& file, TransferProtocol protocol);
    void completeUpload(const ClientFilePtr& file);
    void deregisterUpload(const ClientFilePtr& file, const Result& result);
    void registrationAnswered(const std::weak_ptr<ClientFile>& weak, QObject* request, TransferProtocol protocol,
                              const QVariant& result, int error, const QString& errorString, bool sentUnanswered);
    void startWaitingActions(const ClientFilePtr& file, const QJsonArray& urlList);

    void addAction(bool waitForRegistration, const TransferFileDataPtr& file, TransferAction* action);
    void startAction(bool waitForRegistration, const TransferFileDataPtr& file, const ActionPtr& action);
    FileState& stateOf(const TransferFileDataPtr& file);
    // An action that reports for no file is stopped; true when that was the case.
    bool stopSenderWithoutFile(const TransferFileDataPtr& file);
    ActionPtr wrap(TransferAction* action);

    QNetworkAccessManager* m_manager;
    MTServices* m_services;
    std::set<TransferProgress*> m_listeners;
    int m_listenerMask = 0;
    std::map<TransferFileDataPtr, FileState> m_states;
    PendingRequests m_requests;
    // A standard mutex, so that thread checkers see the hand-over between the UDT workers'
    // progress and the GUI thread.
    mutable std::recursive_mutex m_lock;
    FileExistsChoices m_fileExists;
    // A child: the network tests' files and actions, apart from the transfers'.
    NetworkTestTransfers* m_tests;
    // One per transfer, by its key.
    std::map<const void*, TransferFoldersManager*> m_folderManagers;
};

Q_DECLARE_METATYPE(TransferClient::Result)
