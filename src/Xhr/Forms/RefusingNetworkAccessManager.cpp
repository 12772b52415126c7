#include "Xhr/Forms/RefusingNetworkAccessManager.h"

#include <QDebug>
#include <QNetworkRequest>

RefusingNetworkAccessManager::RefusingNetworkAccessManager(QObject* parent) : QNetworkAccessManager(parent) {}

QNetworkReply* RefusingNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                           QIODevice* outgoingData)
{
    Q_UNUSED(outgoingData)
    qDebug() << "RefusingNetworkAccessManager: refused" << request.url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    // A request without a scheme: the base answers it with a reply that has already failed.
    return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl()), nullptr);
}
