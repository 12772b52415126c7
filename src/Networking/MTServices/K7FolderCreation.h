#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>

class K7Request;
class MTServices;

// Makes a folder below a parent folder in K7. The service makes a new folder for every creation
// it receives, also of a name taken already, and a creation may have been carried out without its
// answer coming back. A folder of the name is taken instead of creating one only when it is not
// among the older ones, those listed before the first creation: a send must never be written into
// a folder that was there before it.
class SHIPWORKS_EXPORT K7FolderCreation : public QObject {
    Q_OBJECT
public:
    enum class Start {
        // The first creation below a folder of the send, where nothing older can be, or one whose
        // older folders are known and no creation failed since.
        Create,
        // The first creation where older folders of the name may be: lists them, then creates.
        ListOlderThenCreate,
        // An earlier creation failed and may have been carried out: takes a folder of the name
        // that is not among the older ones, or creates one when none is listed.
        LookThenCreate,
    };

    // The listing is asked for this many folders a page. A listing is followed for as long as
    // each page brings a folder not listed before, however many pages that takes (a destination
    // may hold thousands of folders whose names contain the one looked for).
    static constexpr int pageSize = 15;

    // `path` is the folder as the user knows it, its path in the send ("Day 1/Sound"), for the
    // reason of a failure, which the user reads: the service's ids mean nothing to her.
    K7FolderCreation(MTServices* services, const QString& agencyId, const QString& parentId, const QString& name,
                     Start start, const QSet<QString>& older = QSet<QString>(), const QString& path = QString());

    // Once; the outcome comes through finished, and the object then deletes itself.
    void start();
    // The request on its way ends with the cancellation error.
    void abort();

signals:
    // ListOlderThenCreate: the ids of the folders of the name listed, before the creation goes out.
    void olderListed(QSet<QString> ids);
    // The folder as the service gives it ({"id", "name", ...}), or {"error": code, "errorString": text}.
    void finished(QVariant result);

private:
    void list(int page);
    void listed(int page, const QVariant& result);
    void create();
    void send(K7Request* request, int page);
    void fail(const QString& reason);
    void end(const QVariant& result);

    MTServices* m_services;
    QString m_agencyId;
    QString m_parentId;
    QString m_name;
    QString m_path;
    Start m_start;
    QSet<QString> m_older;
    // Every id the listing gave so far, of any name.
    QSet<QString> m_listed;
    QPointer<K7Request> m_request;
};
