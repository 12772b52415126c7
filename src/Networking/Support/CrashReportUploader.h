#pragma once

#include "utils/shipworks_global.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class MTServices;
class MTServiceRequestBase;
class QFile;
class QNetworkReply;

// Sends one crash report: registers it with the middle tier, PUTs the file to the URL of the
// answer and reports the upload complete. Ends with exactly one finished; its creator deletes
// it afterwards.
class SHIPWORKS_EXPORT CrashReportUploader : public QObject {
    Q_OBJECT
public:
    struct CrashInfo {
        QString filePath;
        QString uuid;
        QString version;
        QString userName;    // may be empty
        QString description; // may be empty
    };

    CrashReportUploader(MTServices* services, CrashInfo info);
    ~CrashReportUploader() override;

    void start();

signals:
    void finished(int error = 0, QString errorString = QString());

private slots:
    void registerCrashReportFinished(const QUrl& i_url, int i_error, const QString& i_errorString);
    void uploadFinished();
    void completeRegisterCrashReportFinished(int i_error, const QString& i_errorString);

private:
    // False after ending the upload with the local file error.
    bool openReport(QFile& file);
    void startCrashReportUpload(const QUrl& url);
    void completeRegisterCrashReport();
    void finish(int error, const QString& errorString);

    QNetworkAccessManager m_manager;
    MTServices* m_services;
    CrashInfo m_info;
    QNetworkReply* m_reply = nullptr;
    QPointer<MTServiceRequestBase> m_request;
    bool m_started = false;
    bool m_finished = false;
};
