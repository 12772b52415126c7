/*
 * Answers the browse and folder routes from a tree kept in memory as two flat lists, projects and
 * folders, linked by parent ids. install() registers the handlers, which look up ids, filter and
 * page the matching nodes, and answer in JSON. Projects do not change after construction and are
 * read without a lock; folders can grow while the server runs, so access to them goes through the
 * mutex. The handlers hold a pointer to the tree, which must therefore outlive the routes.
 */
#include "K7DestinationTree.h"

#include "JsonRouteAnswers.h"
#include "ServiceStandIn.h"

using httplib::Request;
using httplib::Response;
using Parts = ServiceStandIn::PathParts;
using namespace jsonroute;

const QString K7DestinationTree::agencyId = QStringLiteral("agency-demo");
const QString K7DestinationTree::agencyName = QStringLiteral("Demo Agency");

K7DestinationTree::K7DestinationTree()
{
    // These two and the 16 campaigns below make 18 projects: 15 on the first page of the default
    // size and 3 on the second. The ids are not padded but the names are, as in p-campaign-1 and
    // "Campaign 01".
    m_projects = {{QStringLiteral("p-harbour"), QStringLiteral("Harbour Film"), true, QString()},
                  {QStringLiteral("p-archive"), QStringLiteral("Archive 2025"), false, QString()}};
    // Enough projects for a second page of 15.
    for (int i = 1; i <= 16; ++i)
        m_projects.append({QStringLiteral("p-campaign-%1").arg(i), QStringLiteral("Campaign %1").arg(i, 2, 10, QLatin1Char('0')),
                           true, QString()});
    m_folders = {{QStringLiteral("f-rushes"), QStringLiteral("Rushes"), true, QStringLiteral("p-harbour")},
                 {QStringLiteral("f-edit"), QStringLiteral("Edit"), true, QStringLiteral("p-harbour")},
                 {QStringLiteral("f-delivered"), QStringLiteral("Delivered"), false, QStringLiteral("p-harbour")},
                 {QStringLiteral("f-day1"), QStringLiteral("Day 1"), true, QStringLiteral("f-rushes")},
                 {QStringLiteral("f-day2"), QStringLiteral("Day 2"), true, QStringLiteral("f-rushes")},
                 {QStringLiteral("f-campaign"), QStringLiteral("Material"), true, QStringLiteral("p-campaign-1")}};
    // Marks where the fixed folders end. New ones are appended behind them, so reset() only has to
    // cut the list back to this size.
    m_fixedFolders = m_folders.size();
}

void K7DestinationTree::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_madeSerial is not set back, so an id handed out before the reset is not given to another
    // folder afterwards.
    m_folders.resize(m_fixedFolders);
}

QVector<K7DestinationTree::Node> K7DestinationTree::folders() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_folders;
}

// The result points into nodes and holds only while that list is unchanged, so callers keep the
// lock for as long as they use a folder found here.
const K7DestinationTree::Node* K7DestinationTree::find(const QVector<Node>& nodes, const QString& id) const
{
    for (const Node& node : nodes) {
        if (node.id == id)
            return &node;
    }
    return nullptr;
}

// Gives direct children only: for p-harbour these are Rushes, Edit and Delivered, not Day 1. It
// does not lock by itself, because its caller already holds the mutex, which cannot be taken twice
// by one thread.
QVector<K7DestinationTree::Node> K7DestinationTree::childrenOf(const QString& parentId) const
{
    QVector<Node> children;
    for (const Node& node : m_folders) {
        if (node.parentId == parentId)
            children.append(node);
    }
    return children;
}

QJsonObject K7DestinationTree::page(const QVector<Node>& nodes, const QString& key, const Request& request)
{
    const QString search = QString::fromStdString(request.get_param_value("q"));
    // A missing or non-numeric page reads as 0 and becomes page 1; a missing, zero or negative
    // size becomes 15 below.
    const int number = qMax(1, std::atoi(request.get_param_value("page").c_str()));
    int size = std::atoi(request.get_param_value("size").c_str());
    if (size <= 0)
        size = 15;
    // The search comes before the paging, so page numbers and "last" refer to the matching nodes
    // only. Without a search text all nodes match.
    QVector<Node> matching;
    for (const Node& node : nodes) {
        if (node.name.contains(search, Qt::CaseInsensitive))
            matching.append(node);
    }
    QJsonArray items;
    // Page 2 of size 15 starts at index 15. With 18 nodes it holds 15 to 17 and is the last, since
    // 15 + 15 >= 18, while page 1 is not, since 0 + 15 < 18. A page past the end is empty and also
    // counts as last.
    const int first = (number - 1) * size;
    for (int i = first; i < matching.size() && i < first + size; ++i) {
        items.append(QJsonObject{{QStringLiteral("id"), matching.at(i).id},
                                 {QStringLiteral("name"), matching.at(i).name},
                                 {QStringLiteral("isWritable"), matching.at(i).writable}});
    }
    return QJsonObject{{key, items},
                       {QStringLiteral("summary"), QJsonObject{{QStringLiteral("last"), first + size >= matching.size()}}}};
}

void K7DestinationTree::install(ServiceStandIn& standIn)
{
    standIn.addRoute("GET", "/destinations/list", [](const Request&, Response& response) {
        const QJsonArray agencies{QJsonObject{{QStringLiteral("id"), agencyId}, {QStringLiteral("name"), agencyName}}};
        answer(response, 200,
               QJsonObject{{QStringLiteral("destinations"),
                            QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("projects")},
                                                   {QStringLiteral("name"), QStringLiteral("Projects")},
                                                   {QStringLiteral("type"), QStringLiteral("K7")},
                                                   {QStringLiteral("agencies"), agencies}},
                                       QJsonObject{{QStringLiteral("id"), QStringLiteral("library")},
                                                   {QStringLiteral("name"), QStringLiteral("Library")},
                                                   {QStringLiteral("type"), QStringLiteral("K7")},
                                                   {QStringLiteral("agencies"), agencies}}}}});
    });
    standIn.addRoute("GET", "/v2/transfers/kelbox/projects", [this](const Request& request, Response& response) {
        answer(response, 200, page(m_projects, QStringLiteral("projects"), request));
    });
    standIn.addRoute("GET", "/v2/transfers/kelbox/projects/*/metadata", [this](const Request&, Response& response, const Parts& parts) {
        const Node* project = find(m_projects, QString::fromStdString(parts.at(0)));
        if (!project) {
            refuse(response, 404, QStringLiteral("no such project"));
            return;
        }
        answer(response, 200,
               QJsonObject{{QStringLiteral("id"), project->id}, {QStringLiteral("name"), project->name},
                           {QStringLiteral("agencyId"), agencyId}});
    });
    standIn.addRoute("GET", "/v2/transfers/kelbox/folders/*/metadata", [this](const Request&, Response& response, const Parts& parts) {
        // Held until the answer is built, because folder points into a list that a creation
        // request may reallocate.
        std::lock_guard<std::mutex> lock(m_mutex);
        const Node* folder = find(m_folders, QString::fromStdString(parts.at(0)));
        if (!folder) {
            refuse(response, 404, QStringLiteral("no such folder"));
            return;
        }
        answer(response, 200,
               QJsonObject{{QStringLiteral("id"), folder->id}, {QStringLiteral("name"), folder->name},
                           {QStringLiteral("isWritable"), folder->writable}});
    });
    // Makes the handler for one level. It keeps a pointer to the member list and not a copy, so
    // folders made after install() are found as parents too.
    const auto children = [this](const QVector<Node>& parents) {
        const QVector<Node>* level = &parents;
        return [this, level](const Request& request, Response& response, const Parts& parts) {
            const QString id = QString::fromStdString(parts.at(0));
            std::lock_guard<std::mutex> lock(m_mutex);
            // The id must belong to the route's own level, so a folder id under the projects route
            // gets 404. The children come from m_folders in both cases.
            if (!find(*level, id)) {
                refuse(response, 404, QStringLiteral("no such project or folder"));
                return;
            }
            answer(response, 200, page(childrenOf(id), QStringLiteral("folders"), request));
        };
    };
    standIn.addRoute("GET", "/v2/transfers/kelbox/projects/*", children(m_projects));
    standIn.addRoute("GET", "/v2/transfers/kelbox/folders/*", children(m_folders));
    standIn.addRoute("POST", "/v2/transfers/kelbox/folders",
                     [this](const Request& request, Response& response) { handleCreateFolder(request, response); });
}

K7DestinationTree::Node K7DestinationTree::addFolder(const QString& parentId, const QString& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only folders are searched, so a project id as parent fails as well. The node returned then
    // has an empty id, and no serial number is used up.
    if (!find(m_folders, parentId))
        return Node{QString(), name, true, parentId};
    const Node made{QStringLiteral("f-made-%1").arg(++m_madeSerial), name, true, parentId};
    m_folders.append(made);
    return made;
}

void K7DestinationTree::handleCreateFolder(const Request& request, Response& response)
{
    // A body that is not a JSON object gives an empty one, and a value that is not a string reads
    // as empty, so both end in the 400 below.
    const QJsonObject body = bodyOf(request);
    const QString name = body.value(QStringLiteral("name")).toString();
    const QString parentId = body.value(QStringLiteral("parentId")).toString();
    if (name.isEmpty() || parentId.isEmpty()) {
        refuse(response, 400, QStringLiteral("name and parentId are required"));
        return;
    }
    // addFolder() takes the mutex itself, so this handler must not hold it. It returns a copy,
    // which can be answered from without the lock.
    const Node made = addFolder(parentId, name);
    if (made.id.isEmpty()) {
        refuse(response, 404, QStringLiteral("no such folder"));
        return;
    }
    answer(response, 201,
           QJsonObject{{QStringLiteral("id"), made.id},
                       {QStringLiteral("name"), made.name},
                       {QStringLiteral("parentId"), made.parentId},
                       {QStringLiteral("isWritable"), made.writable}});
}
