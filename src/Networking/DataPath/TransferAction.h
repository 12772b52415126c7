#pragma once

#include "Networking/DataPath/TransferFileData.h"
#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

// How the bytes of a file travel: "udt" is HTTP first with the offer to switch to the UDT gateway.
enum TransferProtocol : int {
    TransferProtocolNone = 0,
    TransferProtocolUDT = 1,
    TransferProtocolHTTP = 2,
    TransferProtocolHTTPS3 = 3,
};

// One data-path action: moves the bytes of one file (or one part of it) over one path. It reports
// its first error only and emits exactly one finished, except after an accepted upgrade offer,
// when its owner replaces it and it stays silent.
class SHIPWORKS_AUTOTEST_EXPORT TransferAction : public QObject {
    Q_OBJECT
public:
    // Error codes of the data path.
    enum ErrorCode : int {
        CancelledByUser = 10000,
        NotFound = 10002,
        NetworkFailure = 10003,
        AuthenticationRequired = 10004,
        RangeNotSatisfiable = 10005,
        SizeMismatch = 10006,
        S3PartBookkeeping = 11000,
        FileError = 11001,
        AccessDenied = 11002,
    };

    explicit TransferAction(QObject* parent = nullptr);
    ~TransferAction() override;

    // Starts on one part with a known address; only the S3 part upload takes this form.
    virtual bool start(const TransferFileDataPtr& file, int partNumber, const QString& url);
    virtual bool start(const TransferFileDataPtr& file) = 0;
    virtual bool isRunning() const = 0;
    virtual void abort() = 0;
    virtual QVariantMap statistics() = 0;
    virtual TransferFileData::PerformanceData performanceData() = 0;

    // Set by the network tests before start: progress then carries the connection figures, and
    // an HTTP upload sends its whole range in one request (no chunk size limit).
    void setTestMode(bool on);
    bool isTestMode() const;

    int instance() const;
    TransferFileDataPtr file() const;
    bool isAborted() const;
    bool isFinished() const;
    QString errorString() const;
    // Why the next abort() stops the action, for its error text; without one it is the user's
    // cancel. Set before abort(), from the thread that aborts.
    void setAbortReason(const QString& reason);

signals:
    void error(TransferFileDataPtr i_file, uint i_code, QString i_text);
    void progress(TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                  TransferFileData::PerformanceData i_performance);
    void upgrade(TransferFileDataPtr i_file, QUrl i_url, QUrl i_info, QByteArray i_encryptionKey);
    void finished(TransferFileDataPtr i_file, int i_errorCode, QString i_errorString);

protected:
    void setError(int code, const QString& text);
    // The start of an abort(): false once the action has ended or was aborted already; otherwise
    // the action is marked aborted, with the abort's reason as its error.
    bool beginAbort();
    // The error text of an abort: its reason, or userCancel when none was given.
    QString abortText(const QString& userCancel) const;
    void emitProgress(qint64 done, qint64 total);
    void emitFinished();
    bool prepareFileForStart(const TransferFileDataPtr& file, bool forWriting);
    // Writes at the device's position and answers how many bytes reached the file (-1 when none
    // could be written). A file's own write buffer is flushed first, so that progress counted
    // from the answer, and saved from it, never runs ahead of what a crash would leave.
    qint64 writeThrough(const char* data, qint64 length);
    // The beginning of every log line of this action.
    QString logPrefix() const;

    TransferFileDataPtr _file;
    QPointer<QIODevice> _device;
    qint64 _totalBytes = 0;
    qint64 _bytesDone = 0;
    bool _isAborted = false;
    bool _isFinished = false;
    bool testMode = false;
    bool _isStarted = false;
    bool _hasError = false;
    int _errorCode = 0;
    QString _errorString;
    QString _abortReason;
    const int _instance;

private:
    void releaseDevice();
};
