#pragma once

#include <QAbstractUriResolver>
#include <QUrl>

// Lets a query reach nothing but the variables bound to it: every other URI (files, the network,
// included stylesheets) resolves to nothing.
class RefusingUriResolver : public QAbstractUriResolver {
public:
    explicit RefusingUriResolver(QObject* parent = nullptr);

    QUrl resolve(const QUrl& relative, const QUrl& baseURI) const override;
};
