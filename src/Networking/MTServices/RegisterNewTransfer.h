#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariant>

#include <QVariantMap>

// Registers an upload with the middle tier as a transfer, together with its first block of
// files; the rest follow with RegisterTransferFiles. The transfers model fills the request from
// the upload (RegistrationRequests), so this layer knows no model type.
class SHIPWORKS_EXPORT RegisterNewTransfer : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    struct Request {
        // The recipients' offer of the upload with its first block of files and the receiver.
        QVariantMap body;
        QString k7AgencyId;
    };

    RegisterNewTransfer(MTServices* services, const Request& request);

signals:
    // The answer as a map; an invalid QVariant with the reply's error otherwise, but for a
    // refusal of a transfer registered already (ContentConflictError): its body as a map. A
    // refusal's text is its reason. i_sentUnanswered: a copy of this registration went out and
    // got no answer (sentUnanswered), so the service may hold the transfer.
    void finished(QVariant result, int i_error, QString i_errorString, bool i_sentUnanswered);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
