/*
 * Sends a crash report as a chain in which the end signal of one step starts the next: start,
 * registerCrashReportFinished, uploadFinished and completeRegisterCrashReportFinished. A failure
 * at one of these steps leaves the chain through finish, which queues the closing signal.
 * m_request and m_reply hold whatever is running at the moment, so that the destructor can cancel
 * it.
 */
#include "Networking/Support/CrashReportUploader.h"

#include "Networking/DataPath/TransferAction.h"
#include "Networking/MTServices/MTRequestEncoding.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/Support/SupportUploadPut.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>

CrashReportUploader::CrashReportUploader(MTServices* services, CrashInfo info)
    : m_services(services)
    , m_info(std::move(info))
{
    SupportUploadPut::logSslErrors(m_manager, "CrashReportUploader");
}

CrashReportUploader::~CrashReportUploader()
{
    // Nothing may report into a half-destroyed uploader.
    if (m_request) {
        disconnect(m_request, nullptr, this, nullptr);
        m_request->abort();
    }
    if (m_reply) {
        // QNetworkReply::abort emits finished itself, so the connection has to go first or
        // uploadFinished would run during destruction.
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
    }
}

void CrashReportUploader::start()
{
    if (m_started)
        return;
    m_started = true;

    // A report that cannot be read is not announced: the service would wait for it forever.
    QFile file(m_info.filePath);
    // On failure openReport has already called finish, so returning is enough.
    if (!openReport(file))
        return;
    // This was only a test that the file opens. Its content is read once the upload URL arrives,
    // so the file has to stay in place until then.
    file.close();

    // The completion could never be sent for an id that is no path segment.
    if (MTRequestEncoding::idSegment(m_info.uuid).isEmpty()) {
        qWarning().noquote() << "CrashReportUploader::start refuses the report id" << m_info.uuid;
        finish(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("Invalid crash report id"));
        return;
    }

    RegisterCrashReport* request = m_services->createRegisterCrashReportRequest(m_info.uuid, m_info.version,
                                                                               m_info.description, m_info.userName);
    // m_request is a QPointer: if the request is destroyed early, the destructor sees null and not
    // a dangling pointer.
    m_request = request;
    connect(request, &RegisterCrashReport::finished, this, &CrashReportUploader::registerCrashReportFinished);
    request->start();
}

void CrashReportUploader::registerCrashReportFinished(const QUrl& i_url, int i_error, const QString& i_errorString)
{
    // The request has ended, so the destructor must no longer abort it.
    m_request.clear();
    if (i_error != 0) {
        qWarning().noquote() << "CrashReportUploader::registerCrashReport error" << LogRedaction::url(i_url) << i_error
                             << i_errorString;
        finish(i_error, i_errorString);
        return;
    }
    startCrashReportUpload(i_url);
}

void CrashReportUploader::startCrashReportUpload(const QUrl& url)
{
    QFile file(m_info.filePath);
    // The file is opened a second time because it may have vanished while the registration was
    // under way.
    if (!openReport(file))
        return;
    // The whole report is held in memory, so the file can be closed before the PUT has sent
    // anything.
    const QByteArray content = file.readAll();
    file.close();

    m_reply = SupportUploadPut::start(m_manager, url, content);
    // A null reply means that no PUT is running and no finished signal will come, so the upload
    // has to be ended here.
    if (!m_reply) {
        qWarning().noquote() << "CrashReportUploader::startCrashReportUpload refuses the upload URL"
                             << LogRedaction::url(url);
        finish(SupportUploadPut::refusedUrlError, SupportUploadPut::refusedUrlText(url));
        return;
    }
    connect(m_reply, &QNetworkReply::finished, this, &CrashReportUploader::uploadFinished);
}

bool CrashReportUploader::openReport(QFile& file)
{
    if (file.open(QIODevice::ReadOnly))
        return true;
    qWarning().noquote() << "CrashReportUploader::startCrashReportUpload could not open crash report"
                         << m_info.filePath;
    // The code comes from TransferAction and not from QNetworkReply, since the failure is local.
    finish(TransferAction::FileError, QStringLiteral("Could not open file"));
    return false;
}

void CrashReportUploader::uploadFinished()
{
    QNetworkReply* reply = m_reply;
    // Only the current PUT may move the chain on; a signal from another sender is ignored.
    if (!reply || sender() != reply)
        return;
    m_reply = nullptr;
    // The reply is still emitting its signal, so it is deleted later, from the event loop. Until
    // then its error and text can be read below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        const QString text = SupportUploadPut::errorText(*reply);
        qWarning().noquote() << "CrashReportUploader::uploadFinished error" << reply->error() << text;
        finish(reply->error(), text);
        return;
    }
    // Completion is reported only after a PUT without error; a failed one has returned above.
    completeRegisterCrashReport();
}

void CrashReportUploader::completeRegisterCrashReport()
{
    CompleteRegisterCrashReport* request = m_services->createCompleteRegisterCrashReportRequest(m_info.uuid);
    m_request = request;
    connect(request, &CompleteRegisterCrashReport::finished, this,
            &CrashReportUploader::completeRegisterCrashReportFinished);
    request->start();
}

void CrashReportUploader::completeRegisterCrashReportFinished(int i_error, const QString& i_errorString)
{
    m_request.clear();
    if (i_error != 0) {
        qWarning().noquote() << "completeRegisterCrashReport failed with error" << i_error << i_errorString;
        finish(i_error, i_errorString);
        return;
    }
    // Code 0 with an empty text stands for success.
    finish(0, QString());
}

void CrashReportUploader::finish(int error, const QString& errorString)
{
    if (m_finished)
        return;
    // Set before the signal is queued, so the first result wins and later calls do nothing. The
    // queued call has this object as its context, so deleting the uploader first drops it.
    m_finished = true;
    // Never from inside start(): a creator that connects after starting still hears the end.
    QMetaObject::invokeMethod(
        this, [this, error, errorString]() { emit finished(error, errorString); }, Qt::QueuedConnection);
}
