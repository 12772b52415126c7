#pragma once

#include "shipworks_global.h"

#include <QList>
#include <QObject>
#include <QSqlError>

class Download;
class QNetworkAccessManager;
class Upload;

// The parent of every transfer: the environment it works in. The history side lives here; the
// data-path side joins with the transfer client.
class SHIPWORKS_EXPORT TransferSite : public QObject {
    Q_OBJECT

public:
    TransferSite(QNetworkAccessManager* manager, QObject* parent = nullptr);

    QNetworkAccessManager* networkAccessManager() const { return m_manager; }

    // Every stored transfer of the kind, in table order, each with its files; a transfer whose
    // files cannot be read is failed with the reason (unless it has finished already).
    static QList<Download*> loadDownloads(TransferSite* site);
    static QList<Upload*> loadUploads(TransferSite* site);
    // Rows of the table; -1 when the query fails.
    static int countDownloads();
    static int countUploads();

signals:
    void dbError(QSqlError i_error);

private:
    QNetworkAccessManager* m_manager;
};

// Carried by dbError, also across queued connections.
Q_DECLARE_METATYPE(QSqlError)
