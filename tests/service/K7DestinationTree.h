#pragma once

#include <httplib.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

class ServiceStandIn;

// A small fixed K7 tree for browsing: the projects and library destinations of one agency,
// projects (more than one page of them, one locked), project folders and subfolders. Install it
// before AccountK7TransferRoutes, whose echoing browse routes it then shadows; folder creation
// and the other account routes stay theirs.
//   GET /destinations/list                          {"destinations": [...]}
//   GET /v2/transfers/kelbox/projects               {"projects": page, "summary": {"last"}}
//   GET /v2/transfers/kelbox/projects/ID            {"folders": page of the project's folders, ...}
//   GET /v2/transfers/kelbox/folders/ID             {"folders": page of the subfolders, ...}
//   GET /v2/transfers/kelbox/projects/ID/metadata   {"id", "name", "agencyId"}
//   GET /v2/transfers/kelbox/folders/ID/metadata    {"id", "name", "isWritable"}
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

    static const QString agencyId;
    static const QString agencyName;
    const QVector<Node>& projects() const { return m_projects; }
    const QVector<Node>& folders() const { return m_folders; }

    // The page of children answered under key ("projects" or "folders"), for tests of paging.
    static QJsonObject page(const QVector<Node>& nodes, const QString& key, const httplib::Request& request);

private:
    const Node* find(const QVector<Node>& nodes, const QString& id) const;
    QVector<Node> childrenOf(const QString& parentId) const;

    QVector<Node> m_projects;
    QVector<Node> m_folders;
};
