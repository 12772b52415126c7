#pragma once

#include <QNetworkAccessManager>

// A network access manager whose every request fails at once without leaving the process: no
// file, no host is ever reached through it.
class RefusingNetworkAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit RefusingNetworkAccessManager(QObject* parent = nullptr);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};
