#pragma once

#include "MTAuthenticatedServiceRequest.h"

#include <QString>

#include <cstddef>

class Upload;

// Registers the next block of files of a registered upload, starting at a position in the key
// order of its files.
class SHIPWORKS_EXPORT RegisterTransferFiles : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    RegisterTransferFiles(MTServices* services, const Upload* upload, quint64 offset);

    // Set on an answer that does not say how many files the middle tier holds.
    static const int MissingCountError;

signals:
    // How many files of the transfer the middle tier holds now. An answer without that count is
    // an error: the caller could not know where to go on.
    void finished(size_t filesRegistered, int error, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
