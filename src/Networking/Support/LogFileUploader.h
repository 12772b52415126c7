#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <map>
#include <vector>

class Logger;
class MTServices;
class MTServiceRequestBase;
class QNetworkReply;

// Sends the program's log files for support: registers the upload with the middle tier, PUTs
// each log type's files as one gzip body to the URL the answer names for it and confirms each
// upload. The log types run side by side; the first failure stops them all. Ends with exactly
// one finished; its creator deletes it afterwards.
class SHIPWORKS_EXPORT LogFileUploader : public QObject {
    Q_OBJECT
public:
    struct SHIPWORKS_EXPORT LogFileInfo {
        // Collects the logger's files that hold anything, older file first, per log type ("log",
        // "perf").
        LogFileInfo(const QString& uploadTrigger, const QString& uuid, const Logger& logger);

        QString type;
        QString userName; // left empty: the caller fills it in
        QString version;
        QString uuid; // empty: a fresh one at start
        std::map<QString, std::vector<QString>> logs;
    };

    LogFileUploader(MTServices* services, const LogFileInfo& info);
    ~LogFileUploader() override;

    void start();

signals:
    void finished(int error = 0, QString errorString = QString());

private slots:
    void registerLogFileFinished(const QVariant& i_result, int i_error, const QString& i_errorString);
    void uploadFinished();

private:
    // The compressed body of every log type; false after a failure that ended the upload.
    bool prepareBodies();
    void uploadLog(const QString& logType, const QUrl& url);
    void completeRegisterLogFile(MTServiceRequestBase* request, int error, const QString& errorString);
    void logUploadFinished(int error, const QString& errorString);
    // Ends the upload once, also on success; whatever reports afterwards is ignored.
    void finish(int error, const QString& errorString);
    void stopRunning();
    void track(MTServiceRequestBase* request);
    void forget(MTServiceRequestBase* request);

    QNetworkAccessManager m_manager;
    MTServices* m_services;
    LogFileInfo m_info;
    QHash<QString, QByteArray> m_bodies; // compressed, per log type, until its PUT starts
    QHash<QNetworkReply*, QString> m_replies; // running PUTs and their log types
    QList<QPointer<MTServiceRequestBase>> m_requests;
    bool m_started = false;
    bool m_stopped = false;
    int m_remaining = 0;
};
