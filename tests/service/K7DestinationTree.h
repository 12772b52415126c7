#pragma once

#include <httplib.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <mutex>

class ServiceStandIn;

// A small K7 tree for browsing: the projects and library destinations of one agency, projects
// (more than one page of them, one locked), project folders and subfolders, and the folders made
// in it since. Install it before AccountK7TransferRoutes, whose echoing browse and folder routes
// it then shadows; the other account routes stay theirs.
//   GET /destinations/list                          {"destinations": [...]}
//   GET /v2/transfers/kelbox/projects               {"projects": page, "summary": {"last"}}
//   GET /v2/transfers/kelbox/projects/ID            {"folders": page of the project's folders, ...}
//   GET /v2/transfers/kelbox/folders/ID             {"folders": page of the subfolders, ...}
//   GET /v2/transfers/kelbox/projects/ID/metadata   {"id", "name", "agencyId"}
//   GET /v2/transfers/kelbox/folders/ID/metadata    {"id", "name", "isWritable"}
//   POST /v2/transfers/kelbox/folders               201 {"id", "name", "parentId", "isWritable"}:
//                                                   a new writable folder, listed under its
//                                                   parent folder from then on, one for each
//                                                   request (a name taken already too); 404
//                                                   below a folder the tree does not hold
// Pages count from 1; "q" keeps the entries whose name holds it, ignoring case. Unknown ids
// answer 404 with the middle tier's error object.
class K7DestinationTree {
public:
    struct Node {
        QString id;
        QString name;
        bool writable;
        QString parentId; // a project id, a folder id, or empty for a project
    };

    K7DestinationTree();

    void install(ServiceStandIn& standIn);
    // Drops the folders made in the tree.
    void reset();
    // A folder made as a creation request makes it, as someone else would (dropped by reset); a
    // node with an empty id below a folder the tree does not hold.
    Node addFolder(const QString& parentId, const QString& name);

    static const QString agencyId;
    static const QString agencyName;
    const QVector<Node>& projects() const { return m_projects; }
    // The fixed folders and those made since, in the order they came.
    QVector<Node> folders() const;

    // The page of children answered under key ("projects" or "folders"), for tests of paging.
    static QJsonObject page(const QVector<Node>& nodes, const QString& key, const httplib::Request& request);

private:
    // With the lock held, where the nodes are the folders.
    const Node* find(const QVector<Node>& nodes, const QString& id) const;
    QVector<Node> childrenOf(const QString& parentId) const;
    void handleCreateFolder(const httplib::Request& request, httplib::Response& response);

    QVector<Node> m_projects;
    // The routes answer on the server's threads, and creating a folder adds to them.
    mutable std::mutex m_mutex;
    QVector<Node> m_folders;
    int m_fixedFolders = 0;
    int m_madeSerial = 0;
};
