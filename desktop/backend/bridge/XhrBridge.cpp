#include "bridge/XhrBridge.h"

#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

#include <exception>
#include <limits>

namespace {

bool isPartial(const QVariantMap& value)
{
    return value.value(QStringLiteral("_")).toMap().value(QStringLiteral("partial")).toBool();
}

} // namespace

XhrBridge::XhrBridge(QObject* parent) : QObject(parent)
{
}

void XhrBridge::addRoute(const QString& pattern, const QString& method, XhrRouteHandler handler)
{
    Route& route = m_routes[method.toUpper()];
    const int offset = route.pattern.isEmpty() ? 0 : route.expression.captureCount();
    route.handlers.insert(offset, std::move(handler));
    route.pattern += QStringLiteral("|(?:") + pattern + QLatin1Char(')');
    route.expression = QRegExp(route.pattern, Qt::CaseSensitive, QRegExp::RegExp);
}

bool XhrBridge::request(int id, const QString& urlStringWithQuery, const QString& method, const QVariantMap& body)
{
    try {
        if (dispatch(id, urlStringWithQuery, method, body))
            return true;
        emit responseError(id, 404, QStringLiteral("No route for %1 %2").arg(method.toUpper(), urlStringWithQuery));
        return false;
    } catch (const std::exception& e) {
        qWarning() << "XhrBridge::request handler failed for" << method.toUpper() << urlStringWithQuery << e.what();
        emit responseError(id, 500, QString::fromUtf8(e.what()));
        return true;
    }
}

bool XhrBridge::dispatch(int id, const QString& urlStringWithQuery, const QString& method, const QVariantMap& body)
{
    const QString upperMethod = method.toUpper();
    const auto routeIt = m_routes.find(upperMethod);
    if (routeIt == m_routes.end())
        return false;
    Route& route = routeIt.value();

    const QUrl url(urlStringWithQuery, QUrl::TolerantMode);
    const QString path = url.toString(QUrl::RemoveQuery | QUrl::DecodeReserved);

    QRegExp& expression = route.expression;
    if (expression.indexIn(path, 0) < 0 || expression.captureCount() < 1)
        return false;
    int offset = -1;
    for (int group = expression.captureCount(); group >= 1; --group) {
        if (!expression.cap(group).isEmpty()) {
            offset = group - 1;
            break;
        }
    }
    if (offset < 0)
        return false;
    const auto handlerIt = route.handlers.constFind(offset);
    if (handlerIt == route.handlers.constEnd())
        return false;

    qDebug() << "Callback from UI:" << upperMethod << path;

    QStringList parameters;
    for (const QString& text : expression.capturedTexts()) {
        if (!text.isEmpty() && text != path)
            parameters << text;
    }

    QueryItems query;
    for (const auto& item : QUrlQuery(url).queryItems())
        query.insert(item.first, item.second);

    const bool withBody = upperMethod == QLatin1String("POST") || upperMethod == QLatin1String("PUT");
    // A copy: the handler may outlive a route table that a later registration changes.
    const XhrRouteHandler handler = handlerIt.value();
    handler(id, query, parameters, withBody ? body : QVariantMap());
    return true;
}

int XhrBridge::generateId()
{
    m_idCounter = m_idCounter == std::numeric_limits<int>::max() ? 1 : m_idCounter + 1;
    return m_idCounter;
}

void XhrBridge::registerWindow(const QString& name)
{
    m_windowQueues[name] = QVariantMap();
}

QVariantMap XhrBridge::getQueuedResponsePush(const QString& windowName)
{
    const auto it = m_windowQueues.find(windowName);
    if (it == m_windowQueues.end())
        return QVariantMap();
    QVariantMap queued;
    queued.swap(it.value());
    return queued;
}

QVariant XhrBridge::mergePush(const QVariant& queued, const QVariant& pushed)
{
    if (queued.type() != QVariant::Map || pushed.type() != QVariant::Map)
        return pushed;
    const QVariantMap pushedMap = pushed.toMap();
    if (!isPartial(pushedMap))
        return pushed;
    QVariantMap merged = queued.toMap();
    for (auto it = pushedMap.constBegin(); it != pushedMap.constEnd(); ++it)
        merged.insert(it.key(), mergePush(merged.value(it.key()), it.value()));
    return merged;
}

void XhrBridge::responsePush(const QVariantMap& body)
{
    for (QVariantMap& queue : m_windowQueues) {
        for (auto it = body.constBegin(); it != body.constEnd(); ++it)
            queue.insert(it.key(), mergePush(queue.value(it.key()), it.value()));
    }
    emit responsePushToFrontend();
}
