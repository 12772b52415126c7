#include "Networking/MTServices/AddOrInviteUsersRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>

namespace {

// Longer texts are cut in the error, which the page shows as it is.
const int quotedChars = 80;

// The add form's own check (UtilsService.validateEmail), so that the engine takes whatever the
// form takes; Unicode spaces count as spaces, as they do in the page's script.
bool isEmailAddress(const QString& text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(
            QStringLiteral(R"((([^<>()[\]\\.,;:\s@"]+(\.[^<>()[\]\\.,;:\s@"]+)*)|(".+"))@)"
                           R"(((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|(([a-zA-Z\-0-9]+\.)+[a-zA-Z]{2,})))")),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(text).hasMatch();
}

// What an entry that is no text is, in the error's words.
QString kindOf(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QJsonObject: return QStringLiteral("a map");
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QJsonArray: return QStringLiteral("a list");
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: return QStringLiteral("empty");
    default: return QStringLiteral("not a text");
    }
}

// Why the list cannot be sent: the first entry that is not an e-mail address; empty when all are.
QString refusalFor(const QList<QVariant>& users, AddOrInviteUsersRequest::OpType operation)
{
    const QString nobody = operation == AddOrInviteUsersRequest::Add ? QStringLiteral("Nobody was added: ")
                                                                      : QStringLiteral("Nobody was invited: ");
    for (int i = 0; i < users.size(); ++i) {
        const QVariant& user = users.at(i);
        const QString entry = QStringLiteral("entry %1 of the list").arg(i + 1);
        if (user.userType() != QMetaType::QString)
            return nobody + entry + QStringLiteral(" is %1, not an e-mail address.").arg(kindOf(user));
        const QString text = user.toString();
        if (text.trimmed().isEmpty())
            return nobody + entry + QStringLiteral(" is empty, not an e-mail address.");
        if (!isEmailAddress(text)) {
            const QString quoted = text.size() > quotedChars ? text.left(quotedChars) + QStringLiteral("...") : text;
            return nobody + entry + QStringLiteral(", \"%1\", is not an e-mail address.").arg(quoted);
        }
    }
    return QString();
}

} // namespace

AddOrInviteUsersRequest::AddOrInviteUsersRequest(MTServices* services, const QList<QVariant>& users,
                                                 OpType operation)
    : MTAuthenticatedServiceRequest(services, "AddOrInviteUsers")
{
    QString path;
    if (operation == Add)
        path = QStringLiteral("/users/me/roster");
    else if (operation == Invite)
        path = QStringLiteral("/invites");
    else
        return;

    // Posted, anything else would reach the service as {"email": ""} or as a wrong address.
    const QString refusal = refusalFor(users, operation);
    if (!refusal.isEmpty()) {
        refuseToSend(refusal);
        return;
    }
    QJsonArray items;
    for (const QVariant& user : users)
        items.append(QJsonObject{{QStringLiteral("email"), user.toString()}});
    const QJsonObject body{{QStringLiteral("items"), items}};
    initPOST(path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void AddOrInviteUsersRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    emit usersRequestResponse(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                              reply->errorString());
}
