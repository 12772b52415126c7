#include "Xhr/Forms/RefusingUriResolver.h"

#include <QDebug>

namespace {
// XmlPatterns hands a query its focus and bound devices under this scheme.
const QString boundVariablePrefix = QStringLiteral("tag:trolltech.com,2007:QtXmlPatterns:");
} // namespace

RefusingUriResolver::RefusingUriResolver(QObject* parent) : QAbstractUriResolver(parent) {}

QUrl RefusingUriResolver::resolve(const QUrl& relative, const QUrl& baseURI) const
{
    Q_UNUSED(baseURI)
    if (relative.toString().startsWith(boundVariablePrefix))
        return relative;
    qDebug() << "RefusingUriResolver: refused" << relative.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    return QUrl();
}
