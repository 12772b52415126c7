#include "Networking/MTServices/K7FolderCreation.h"

#include "Networking/MTServices/K7CreateFolderRequest.h"
#include "Networking/MTServices/K7ListFolderRequest.h"
#include "Networking/MTServices/MTServices.h"

#include <QNetworkReply>
#include <QtDebug>

K7FolderCreation::K7FolderCreation(MTServices* services, const QString& agencyId, const QString& parentId,
                                   const QString& name, Start start, const QSet<QString>& older,
                                   const QString& path)
    : m_services(services)
    , m_agencyId(agencyId)
    , m_parentId(parentId)
    , m_name(name)
    , m_path(path.isEmpty() ? name : path)
    , m_start(start)
    , m_older(older)
{
}

void K7FolderCreation::start()
{
    if (m_start == Start::Create)
        create();
    else
        list(1);
}

void K7FolderCreation::abort()
{
    if (m_request)
        m_request->abort();
}

void K7FolderCreation::list(int page)
{
    // The name is the search text; the listing holds every folder whose name contains it.
    send(new K7ListFolderRequest(m_services, m_agencyId, m_parentId, m_name, page, pageSize), page);
}

void K7FolderCreation::create()
{
    send(m_services->createK7CreateFolderRequest(m_agencyId, m_parentId, m_name), 0);
}

void K7FolderCreation::send(K7Request* request, int page)
{
    m_request = request;
    connect(request, &K7Request::finished, this, [this, page](QVariant result) {
        if (page > 0)
            listed(page, result);
        else
            end(result);
    });
    request->start();
}

void K7FolderCreation::listed(int page, const QVariant& result)
{
    const QVariantMap answer = result.toMap();
    if (answer.contains(QStringLiteral("error"))) {
        end(result);
        return;
    }
    const QVariantList folders = answer.value(QStringLiteral("folders")).toList();
    bool anyNew = false;
    for (const QVariant& folder : folders) {
        const QVariantMap found = folder.toMap();
        const QString id = found.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        if (!m_listed.contains(id)) {
            m_listed.insert(id);
            anyNew = true;
        }
        if (found.value(QStringLiteral("name")).toString() != m_name)
            continue;
        if (m_start == Start::ListOlderThenCreate) {
            m_older.insert(id);
        } else if (!m_older.contains(id)) {
            // Made since the older ones were listed: by a creation of this folder whose answer
            // was lost. Should several be, none holds anything yet, and the first is as good.
            qDebug() << "K7FolderCreation: found" << m_name << "under" << m_parentId << "as" << id;
            end(found);
            return;
        }
    }
    // An answer that does not say more pages follow is the last one.
    const bool last = folders.isEmpty()
                      || answer.value(QStringLiteral("summary")).toMap().value(QStringLiteral("last"), true).toBool();
    if (!last) {
        // A page that brings nothing new would be followed by the same again and again: the
        // folder's files must get an outcome instead.
        if (!anyNew) {
            qWarning().noquote() << "K7FolderCreation: the listing of" << m_parentId << "for" << m_name << "repeats page"
                                 << page;
            fail(QStringLiteral("looking for the folder \"%1\" in K7, the folder listing gives again folders it "
                                "gave already and says more follow")
                     .arg(m_path));
        } else {
            list(page + 1);
        }
        return;
    }
    if (m_start == Start::ListOlderThenCreate) {
        qDebug() << "K7FolderCreation:" << m_older.size() << "older" << m_name << "under" << m_parentId;
        emit olderListed(m_older);
    } else {
        qDebug() << "K7FolderCreation: no" << m_name << "under" << m_parentId << "made since - creating it";
    }
    create();
}

void K7FolderCreation::fail(const QString& reason)
{
    qWarning().noquote() << "K7FolderCreation:" << reason;
    end(QVariantMap{{QStringLiteral("error"), int(QNetworkReply::ProtocolInvalidOperationError)},
                    {QStringLiteral("errorString"), reason}});
}

void K7FolderCreation::end(const QVariant& result)
{
    m_request.clear();
    emit finished(result);
    deleteLater();
}
