#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariant>

// Registers one file of an upload with the middle tier; the answer carries the file's id, its
// part layout and the first signed part URLs. Safe to repeat: a repeat is refused with 409 and
// the registration the service holds, which is taken as the answer.
class SHIPWORKS_EXPORT RegisterNewUpload : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    // A K7 attachment or file revision: id is the asset id ("libraryAttachments") or the file
    // id ("projectFileRevision", "projectAttachments"). The request is named after the type.
    RegisterNewUpload(MTServices* services, const QString& id, const QString& name, quint64 size,
                      const QString& path, const QString& transferId, const QString& type,
                      const QString& agencyId);
    // A K7 upload into a folder.
    RegisterNewUpload(MTServices* services, const QString& name, quint64 size, const QString& path,
                      const QString& transferId, const QString& type, const QString& folderId,
                      const QString& agencyId);
    // An upload between users of the service, into a storage bucket.
    RegisterNewUpload(MTServices* services, const QString& name, quint64 size, const QString& path,
                      const QString& transferId, const QString& bucketId, bool isSpeedTest);

signals:
    // The answer as a map; an invalid QVariant with the reply's error otherwise, but for a
    // refusal of a file registered already (ContentConflictError): its body as a map. A
    // refusal's text is its reason. i_sentUnanswered: a copy of this registration went out and
    // got no answer (sentUnanswered), so the service may hold the file's registration.
    void finished(QVariant result, int i_error, QString i_errorString, bool i_sentUnanswered);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
