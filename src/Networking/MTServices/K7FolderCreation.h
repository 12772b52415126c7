#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class K7Request;
class MTServices;

// Makes a folder below a parent folder in K7. When an earlier creation of the same folder may have
// been carried out without its answer coming back, it first looks for a folder of that name in the
// parent's listing and takes the one found: the service makes a new folder for every creation it
// receives, also of a name taken already.
class SHIPWORKS_EXPORT K7FolderCreation : public QObject {
    Q_OBJECT
public:
    // The listing is asked for this many folders a page.
    static constexpr int pageSize = 15;

    K7FolderCreation(MTServices* services, const QString& agencyId, const QString& parentId, const QString& name,
                     bool lookFirst);

    // Once; the outcome comes through finished, and the object then deletes itself.
    void start();
    // The request on its way ends with the cancellation error.
    void abort();

signals:
    // The folder as the service gives it ({"id", "name", ...}), or {"error": code, "errorString": text}.
    void finished(QVariant result);

private:
    void look(int page);
    void listed(int page, const QVariant& result);
    void create();
    void send(K7Request* request, int page);
    void end(const QVariant& result);

    MTServices* m_services;
    QString m_agencyId;
    QString m_parentId;
    QString m_name;
    bool m_lookFirst;
    QPointer<K7Request> m_request;
};
