/*
 * Builds one JSON body from the constructor's arguments and hands it to the base class as a POST,
 * so all input is fixed at construction. The answer's body is ignored, and the handler emits no
 * signal.
 */
#include "Networking/MTServices/NewTransferRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QtDebug>

NewTransferRequest::NewTransferRequest(MTServices* services, const QString& uuid, const QString& firstName,
                                       const QString& lastName, const QString& sender, const QStringList& recipients,
                                       const QMap<QString, qint64>& files)
    : MTAuthenticatedServiceRequest(services, "NewTransfer")
{
    QJsonArray fileList;
    // The size travels as a string, since a JSON number read as a double is exact only up to 2^53.
    // A map entry "a.mov" with 1536 becomes {"name":"a.mov","size":"1536"}. An empty map still
    // sends "files" as an empty array.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        fileList.append(
            QJsonObject{{QStringLiteral("name"), it.key()}, {QStringLiteral("size"), QString::number(it.value())}});
    const QJsonObject body{{QStringLiteral("uuid"), uuid},
                           {QStringLiteral("from"), sender},
                           {QStringLiteral("firstName"), firstName},
                           {QStringLiteral("lastName"), lastName},
                           {QStringLiteral("to"), QJsonArray::fromStringList(recipients)},
                           {QStringLiteral("files"), fileList}};
    initPOST(QStringLiteral("/mail/newtransfer"), QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void NewTransferRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() != QNetworkReply::NoError)
        qWarning().noquote() << "NewTransferRequest: error is" << reply->errorString()
                             << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}
