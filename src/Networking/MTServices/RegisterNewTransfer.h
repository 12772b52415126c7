#pragma once

#include "MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariant>

class Upload;

// Registers an upload with the middle tier as a transfer, together with its first block of
// files; the rest follow with RegisterTransferFiles. Everything it sends is read from the upload
// while it is built.
class SHIPWORKS_EXPORT RegisterNewTransfer : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    struct Request {
        QString sender;
        const Upload* upload = nullptr;
    };

    RegisterNewTransfer(MTServices* services, const Request& request);

signals:
    // The answer as a map; an invalid QVariant with the reply's error otherwise.
    void finished(QVariant result, int i_error, QString i_errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
