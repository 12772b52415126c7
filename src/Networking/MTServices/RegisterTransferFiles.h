#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>

#include <cstddef>

#include <QVariantMap>

// Registers the next block of files of a registered upload, starting at a position in the key
// order of its files. The transfers model fills the request from the upload
// (RegistrationRequests).
class SHIPWORKS_EXPORT RegisterTransferFiles : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    struct Request {
        QString uniqueID;
        // The block's file maps, at positions [first, end) of the upload's files.
        QVariantMap files;
        int first = 0;
        int end = 0;
        QString k7AgencyId;
    };

    RegisterTransferFiles(MTServices* services, const Request& request);

    // Set on an answer that does not say how many files the middle tier holds.
    static const int MissingCountError;

signals:
    // How many files of the transfer the middle tier holds now. An answer without that count is
    // an error: the caller could not know where to go on.
    void finished(size_t filesRegistered, int error, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
