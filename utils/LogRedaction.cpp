/*
 * Reduces tokens, passwords, URLs and JSON bodies to what a log line may show. A JSON body is
 * parsed, rebuilt with its secret members masked and written out compactly. Two helpers call each
 * other to walk nested objects and arrays; they build new values, so the input is left unchanged.
 */
#include "utils/LogRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

const QString LogRedaction::mask = QStringLiteral("***");

namespace {

const QChar ellipsis(0x2026);
constexpr int shownTokenCharacters = 4;
// Below this length four characters would give away too much of the token.
constexpr int shortestShownToken = 16;

// Matches part of a name in any case, so "accessToken" is masked and so is a harmless
// "tokenCount".
bool isSecretName(const QString& name)
{
    static const char* const words[] = {"password", "token", "jwt", "secret"};
    for (const char* word : words) {
        if (name.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QJsonValue masked(const QJsonValue& value);

QJsonObject maskedObject(const QJsonObject& object)
{
    QJsonObject out;
    // A secret name masks its whole value, even an object or array, without descending into it.
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(it.key(), isSecretName(it.key()) ? QJsonValue(LogRedaction::mask) : masked(it.value()));
    return out;
}

QJsonValue masked(const QJsonValue& value)
{
    if (value.isObject())
        return maskedObject(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& element : value.toArray())
            out.append(masked(element));
        return out;
    }
    return value;
}

} // namespace

QString LogRedaction::token(const QString& token)
{
    if (token.isEmpty())
        return QString();
    // 15 characters show the ellipsis alone; 16 show the first four before it.
    if (token.size() < shortestShownToken)
        return QString(ellipsis);
    return token.left(shownTokenCharacters) + ellipsis;
}

QString LogRedaction::secret(const QString& secret)
{
    return secret.isEmpty() ? QString() : mask;
}

QString LogRedaction::url(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString LogRedaction::url(const QString& url)
{
    return LogRedaction::url(QUrl(url));
}

QString LogRedaction::jsonBody(const QByteArray& body)
{
    // The JSON parser reports an error for empty input, which would otherwise be logged as "[0
    // bytes, not JSON]".
    if (body.isEmpty())
        return QString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Text that does not parse cannot be searched for secret names, so none of it is shown.
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("[%1 bytes, not JSON]").arg(body.size());
    const QJsonDocument out = document.isObject() ? QJsonDocument(maskedObject(document.object()))
                                                  : QJsonDocument(masked(document.array()).toArray());
    return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
}

QString LogRedaction::cut(const QString& text, int keep)
{
    if (text.size() <= keep)
        return text;
    // The note comes on top of the kept characters, so the result is longer than keep: with keep
    // 3, "abcdef" gives "abc ...(chopped to 3 characters)".
    return text.left(keep) + QStringLiteral(" ...(chopped to %1 characters)").arg(keep);
}
