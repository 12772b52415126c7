/*
 * Splits a "halvoren:" text into an action and its fields, and prepares such a text for a log. The
 * action is the URL path, so "halvoren:uploadrequest?file=/a" gives "uploadrequest", and the query
 * is then read according to it. A text of another scheme leaves the result at its defaults, with
 * ofScheme false; an unknown action fills in neither request's fields.
 */
#include "links/HalvorenUri.h"

#include "utils/LogRedaction.h"

#include <QJsonArray>
#include <QUrl>
#include <QUrlQuery>

namespace {
const QString scheme = QStringLiteral("halvoren");
} // namespace

const QString HalvorenUri::uploadAction = QStringLiteral("uploadrequest");
const QString HalvorenUri::downloadAction = QStringLiteral("downloadrequest");

HalvorenUri HalvorenUri::parse(const QString& text)
{
    HalvorenUri parsed;
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != scheme)
        return parsed;
    parsed.ofScheme = true;
    parsed.action = url.path(QUrl::FullyDecoded);
    // Fully decoded: a path may hold "&", "=", "#" or "%" itself, written percent-encoded.
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    if (parsed.action == HalvorenUri::uploadAction) {
        QJsonArray files;
        for (const auto& item : items) {
            // Repeated "file" items add up in their order: "file=/a&file=/b" gives files ["/a",
            // "/b"]. Any other name given twice keeps its last value, because insert replaces.
            if (item.first == QLatin1String("file"))
                files.append(item.second);
            else
                parsed.upload.insert(item.first, item.second);
        }
        if (!files.isEmpty())
            parsed.upload.insert(QStringLiteral("files"), QVariant::fromValue(files));
    } else if (parsed.action == HalvorenUri::downloadAction) {
        const QUrlQuery query(url);
        parsed.sourceId = query.queryItemValue(QStringLiteral("sourceId"), QUrl::FullyDecoded);
        parsed.jwt = query.queryItemValue(QStringLiteral("jwt"), QUrl::FullyDecoded);
    }
    return parsed;
}

QString HalvorenUri::redacted(const QString& text)
{
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != scheme)
        return LogRedaction::url(text);
    QUrlQuery query(url);
    QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyDecoded);
    // Each item named jwt is shortened, in whatever case it is written and however often it
    // appears; parse reads only the lowercase name.
    for (auto& item : items)
        if (item.first.compare(QLatin1String("jwt"), Qt::CaseInsensitive) == 0)
            item.second = LogRedaction::token(item.second);
    query.setQueryItems(items);
    url.setQuery(query);
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}
