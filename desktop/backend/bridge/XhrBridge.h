#pragma once

#include "utils/QueryItems.h"

#include <QMap>
#include <QObject>
#include <QRegExp>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

// Serves a front-end request: (request id, decoded query, path parameters, body).
using XhrRouteHandler = std::function<void(int, QueryItems, QStringList, QVariantMap)>;

// Carries the page's "shell:" requests to the handlers registered per method and path, their
// answers back to the page, and the changes nobody asked for through one push queue per page
// window. Published on the web channel as "_xhrBridge". GUI thread only. docs/page-protocol.md
// describes the conversation.
//
// Every request ends with exactly one answer signal: responseReady, responseReadyString, or
// responseError when the bridge refuses it (status 404) or its handler fails (status 500).
class XhrBridge : public QObject {
    Q_OBJECT

public:
    struct Route {
        QString pattern;
        QRegExp expression;
        QMap<int, XhrRouteHandler> handlers;
    };

    explicit XhrBridge(QObject* parent = nullptr);

    // Registers a route: an anchored pattern with exactly one capture group.
    void addRoute(const QString& pattern, const QString& method, XhrRouteHandler handler);

    // Dispatches one request. False when refused; responseError then answers it.
    Q_INVOKABLE bool request(int id, const QString& urlStringWithQuery, const QString& method, const QVariantMap& body);
    Q_INVOKABLE int generateId();
    Q_INVOKABLE void registerWindow(const QString& name);
    Q_INVOKABLE QVariantMap getQueuedResponsePush(const QString& windowName);

    // Folds a push value into a queued one: a value marked partial ("_": {"partial": true})
    // adds its entries to a queued map, so that two partial pushes of one resource (two chat
    // messages) both reach the page; any other value replaces the queued one.
    static QVariant mergePush(const QVariant& queued, const QVariant& pushed);

public slots:
    void responsePush(const QVariantMap& body);

signals:
    void responseReady(int id, const QVariantMap& body, bool conflict);
    void responseReadyString(int id, const QString& body, bool conflict);
    void responseError(int id, int status, const QString& message);
    void responsePushToFrontend();

private:
    bool dispatch(int id, const QString& urlStringWithQuery, const QString& method, const QVariantMap& body);

    QMap<QString, Route> m_routes;
    int m_idCounter = 0;
    QMap<QString, QVariantMap> m_windowQueues;
};
