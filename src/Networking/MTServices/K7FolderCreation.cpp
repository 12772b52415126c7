#include "Networking/MTServices/K7FolderCreation.h"

#include "Networking/MTServices/K7CreateFolderRequest.h"
#include "Networking/MTServices/K7ListFolderRequest.h"
#include "Networking/MTServices/MTServices.h"

#include <QtDebug>

K7FolderCreation::K7FolderCreation(MTServices* services, const QString& agencyId, const QString& parentId,
                                   const QString& name, bool lookFirst)
    : m_services(services)
    , m_agencyId(agencyId)
    , m_parentId(parentId)
    , m_name(name)
    , m_lookFirst(lookFirst)
{
}

void K7FolderCreation::start()
{
    if (m_lookFirst)
        look(1);
    else
        create();
}

void K7FolderCreation::abort()
{
    if (m_request)
        m_request->abort();
}

void K7FolderCreation::look(int page)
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
    for (const QVariant& folder : folders) {
        const QVariantMap found = folder.toMap();
        if (found.value(QStringLiteral("name")).toString() == m_name
            && !found.value(QStringLiteral("id")).toString().isEmpty()) {
            qDebug() << "K7FolderCreation: found" << m_name << "under" << m_parentId << "as"
                     << found.value(QStringLiteral("id")).toString();
            end(found);
            return;
        }
    }
    // An answer that does not say more pages follow is the last one.
    const bool last = folders.isEmpty()
                      || answer.value(QStringLiteral("summary")).toMap().value(QStringLiteral("last"), true).toBool();
    if (last) {
        qDebug() << "K7FolderCreation: no" << m_name << "under" << m_parentId << "- creating it";
        create();
    } else {
        look(page + 1);
    }
}

void K7FolderCreation::end(const QVariant& result)
{
    m_request.clear();
    emit finished(result);
    deleteLater();
}
