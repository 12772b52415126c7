/*
 * Builds the POST that registers one file, in three variants, and turns its reply into the
 * finished signal. Each constructor takes the common keys, adds those of its own kind, passes the
 * serialized body to initPOST and marks the request repeatable. Two variants post to the K7 path
 * with an agency header, the bucket variant to the S3 path without one. The variants share one
 * reply handler, so their answers reach the receiver in the same form.
 */
#include "Networking/MTServices/RegisterNewUpload.h"

#include "Networking/MTServices/MTRequestEncoding.h"
#include "shipworks_env.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

namespace {

const QString k7Path = QStringLiteral("/v2/transfers/kelbox/files/upload");
const QString p2pPath = QStringLiteral("/v2/transfers/s3/files/upload");

// How many part URLs the client can use at once.
int concurrentRequests()
{
    return shipworks_env::current().numOfConcurrentHTTPReqs();
}

// Only the last path component of the name is sent: "/a/b/clip.mov" goes out as "clip.mov". The
// size becomes a double because QJsonValue takes no quint64; a double holds whole numbers exactly
// up to 2^53.
QJsonObject commonKeys(const QString& name, quint64 size, const QString& path, const QString& transferId)
{
    return QJsonObject{
        {QStringLiteral("name"), QFileInfo(name).fileName()},
        {QStringLiteral("size"), static_cast<double>(size)},
        {QStringLiteral("path"), path},
        {QStringLiteral("transferId"), transferId},
        {QStringLiteral("limit"), concurrentRequests()},
    };
}

QMap<QString, QVariant> agencyHeader(const QString& agencyId)
{
    // Sent also when empty: the middle tier tells "no agency" from a missing header.
    return {{QStringLiteral("x-k7-agency"), MTRequestEncoding::headerValue(agencyId)}};
}

} // namespace

RegisterNewUpload::RegisterNewUpload(MTServices* services, const QString& id, const QString& name, quint64 size,
                                     const QString& path, const QString& transferId, const QString& type,
                                     const QString& agencyId)
    : MTAuthenticatedServiceRequest(services, "RegisterNewUpload")
{
    // Runs after the base constructor, so the type replaces whatever object name was set there.
    setObjectName(type);
    QJsonObject body = commonKeys(name, size, path, transferId);
    body.insert(QStringLiteral("type"), type);
    // The type decides under which key the id travels. With a type not named here the body carries
    // no id.
    if (type == QLatin1String("libraryAttachments"))
        body.insert(QStringLiteral("assetId"), id);
    else if (type == QLatin1String("projectFileRevision") || type == QLatin1String("projectAttachments"))
        body.insert(QStringLiteral("fileId"), id);
    initPOST(k7Path, QJsonDocument(body).toJson(), agencyHeader(agencyId));
    markSafeToRepeat();
}

RegisterNewUpload::RegisterNewUpload(MTServices* services, const QString& name, quint64 size, const QString& path,
                                     const QString& transferId, const QString& type, const QString& folderId,
                                     const QString& agencyId)
    : MTAuthenticatedServiceRequest(services, "K7RegisterNewUpload")
{
    // Unlike the attachment variant, the type does not change which keys are sent; the folder id
    // goes along whatever the type is.
    QJsonObject body = commonKeys(name, size, path, transferId);
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("folderId"), folderId);
    initPOST(k7Path, QJsonDocument(body).toJson(), agencyHeader(agencyId));
    markSafeToRepeat();
}

RegisterNewUpload::RegisterNewUpload(MTServices* services, const QString& name, quint64 size, const QString& path,
                                     const QString& transferId, const QString& bucketId, bool isSpeedTest)
    : MTAuthenticatedServiceRequest(services, "P2PRegisterNewUpload")
{
    QJsonObject body = commonKeys(name, size, path, transferId);
    body.insert(QStringLiteral("bucketId"), bucketId);
    body.insert(QStringLiteral("saveFileIdToDb"), true);
    // The key is present only for a speed test; it is left out rather than sent as false.
    if (isSpeedTest)
        body.insert(QStringLiteral("isSpeedTest"), true);
    initPOST(p2pPath, QJsonDocument(body).toJson());
    markSafeToRepeat();
}

void RegisterNewUpload::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    // A valid map alone does not mean success, since a 409 delivers one too. Receivers have to
    // look at i_error, which is 0 only on the path below.
    if (reply->error() != QNetworkReply::NoError) {
        // A refusal because the file is registered already may carry that registration.
        const QVariant held = reply->error() == QNetworkReply::ContentConflictError
                                  ? QVariant(jsonObjectFromByteArray(body).toVariantMap())
                                  : QVariant();
        emit finished(held, reply->error(), refusalText(reply, body), sentUnanswered(reply));
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap(), 0, QString(), sentUnanswered(reply));
}
