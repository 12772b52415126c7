#pragma once

#include "Networking/TransferClient/TransferClient.h"
#include "Xhr/Transfers/TransferFile.h"
#include "utils/shipworks_global.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlError>
#include <QVariantList>

#include <map>

class Download;
class LoggedInUserInterface;
class MTServices;
class QNetworkAccessManager;
class Transfer;
class Upload;
class shipworks_session_config;

// The parent of every transfer: the environment it works in. Owns the session's transfer client,
// knows which transfer each file belongs to and routes the data path's results back to it.
class SHIPWORKS_AUTOTEST_EXPORT TransferSite : public QObject {
    Q_OBJECT

public:
    TransferSite(QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~TransferSite() override;

    QNetworkAccessManager* networkAccessManager() const { return m_manager; }

    virtual shipworks_session_config* config() = 0;
    virtual MTServices* services() = 0;
    virtual LoggedInUserInterface* loggedInUser() = 0;
    virtual QString selectedS3BucketId() = 0;
    virtual void startUpload(TransferFilePtr file) = 0;
    virtual void startDownload(TransferFilePtr file) = 0;

    // The protocol files start with under the transfer-protocol setting: 1 keeps them on HTTP.
    static TransferProtocol startProtocol(int transferProtocolSetting);

    // Created on first use, with the site as parent.
    TransferClient* transferClient();
    // Null until first used.
    TransferClient* existingTransferClient() const { return m_client; }

    void registerFile(const TransferFilePtr& file, Transfer* transfer);
    void unregisterFile(const TransferFile* file);
    Transfer* transferForFile(const TransferFilePtr& file) const;
    QList<Transfer*> transfersOfFiles(const QList<TransferFilePtr>& files) const;
    // The targets of the files of the downloads other than this one that have not ended: one
    // pass over the registered files, however many names are then looked up.
    QSet<QString> targetsOfOtherDownloads(const Transfer* download) const;

    // Every stored transfer of the kind, in table order, each with its files; a transfer whose
    // files cannot be read is failed with the reason (unless it has finished already).
    static QList<Download*> loadDownloads(TransferSite* site);
    static QList<Upload*> loadUploads(TransferSite* site);
    // Rows of the table; -1 when the query fails.
    static int countDownloads();
    static int countUploads();
    // Deletes stored transfers of the kind, by row id, with their files' rows, in one
    // transaction; nothing on disk. The first failure, else no error.
    static QSqlError removeDownloadRows(const QVariantList& rowIds);
    static QSqlError removeUploadRows(const QVariantList& rowIds);

signals:
    void dbError(QSqlError i_error);

public slots:
    void actionFinished(TransferFilePtr i_file, TransferClient::Result i_result);
    void actionError(TransferFilePtr i_file, uint i_code, QString i_text);

private:
    struct Registered {
        TransferFilePtr file;
        QPointer<Transfer> transfer;
    };

    QNetworkAccessManager* m_manager;
    TransferClient* m_client = nullptr;
    std::map<const TransferFile*, Registered> m_files;
};

// Carried by dbError, also across queued connections.
Q_DECLARE_METATYPE(QSqlError)
