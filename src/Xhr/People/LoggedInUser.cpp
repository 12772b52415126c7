/*
 * Keeps the page's view of the signed-in user current. Changes such as a new username, an arriving
 * vCard or a sign-in end in notifyChanged, which raises the version, marks the cached reply stale
 * and pushes a rebuilt one. get answers from that cache. put accepts an edit only if it carries
 * the current version, applies it, and asks for a vCard store when the profile or the avatar
 * changed. The outcome of that store comes back through vCardStoreSuccessful or vCardStoreFailed,
 * which end the avatar edit.
 */
#include "Xhr/People/LoggedInUser.h"

#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"

#include <QDebug>
#include <QMetaProperty>

namespace {
const QString keyLoggedInUser = QStringLiteral("loggedInUser");
const QString keyVersionRecord = QStringLiteral("_");
} // namespace

LoggedInUser::LoggedInUser(QObject* parent)
    : XhrObject(parent)
{
    // Queued connections can carry the vCard types only once Qt knows them by name.
    User::registerMetaTypes();
    connect(&m_profile, &User::avatarCleared, this, [this] { avatarClearedCallbacks.fire(); });
    connect(&m_profile, &User::avatarAvailable, this, &LoggedInUser::avatarAvailable);
}

void LoggedInUser::notifyChanged()
{
    // The version rises first because response() copies it into the map; without the dirty flag
    // the push would carry the old cached map.
    incrementVersion();
    m_replyDirty = true;
    pushCallbacks.fire(response());
}

QVariantMap LoggedInUser::response()
{
    if (!m_replyDirty)
        return m_reply;
    QVariantMap map = QtJson::qobject2qvariant(&m_contact);
    // Later parts win on a shared key: the profile overrides the contact, and this object
    // overrides both.
    for (const QObject* part : {static_cast<const QObject*>(&m_profile), static_cast<const QObject*>(this)}) {
        const QVariantMap values = QtJson::qobject2qvariant(part);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            map.insert(it.key(), it.value());
    }
    // Inserted last so that nothing from the parts can replace it. At version 7 the reply is
    // {"loggedInUser": {..., "_": {"version": 7}}}, and put() reads the number back from the same
    // place.
    map.insert(keyVersionRecord, QVariantMap{{QStringLiteral("version"), version()}});
    m_reply = QVariantMap{{keyLoggedInUser, map}};
    m_replyDirty = false;
    return m_reply;
}

void LoggedInUser::setLogin(const QString& login)
{
    // A repeated value must not raise the version, or an edit the page is just sending would
    // collide for nothing.
    if (login == m_login)
        return;
    m_login = login;
    notifyChanged();
}

void LoggedInUser::setUsername(const QString& userId)
{
    if (userId == m_username)
        return;
    m_username = userId;
    notifyChanged();
}

void LoggedInUser::setPassword(const QString& password)
{
    if (password == m_password)
        return;
    m_password = password;
    notifyChanged();
}

void LoggedInUser::setAuthSource(const QString& authSource)
{
    // No push: the page learns of it with the next change.
    m_authSource = authSource;
}

void LoggedInUser::addJwt(const QString& jwt)
{
    m_jwts.push_back(jwt);
}

QString LoggedInUser::jabberId()
{
    // Derived from the username, so it does not depend on a vCard having arrived.
    return userID2JabberID(m_username);
}

void LoggedInUser::names(QString& firstName, QString& lastName)
{
    QString nick;
    m_profile.names(nick, firstName, lastName);
}

void LoggedInUser::setAvatar(const QByteArray& avatar)
{
    // Changes only the local picture, without a push; the next accepted put() notices the
    // difference and requests the store.
    m_profile.setAvatar(avatar);
}

void LoggedInUser::clearAvatar()
{
    m_profile.clearAvatarAndStore();
}

void LoggedInUser::get(int id, QueryItems /*query*/, QStringList /*parameters*/, QVariantMap /*body*/)
{
    qDebug() << "LoggedInUser::get invoked";
    getReadyCallbacks.fire(id, response(), false);
}

// Must run before the values are applied. Keys the page left out count as unchanged: {"firstName":
// "Ann"} against a stored "Anna" gives true, an empty map gives false.
bool LoggedInUser::profileChangedBy(const QVariantMap& values) const
{
    const QMetaObject* meta = m_profile.metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QString::fromLatin1(property.name());
        if (!property.isReadable() || name == QLatin1String("objectName") || name == keyVersionRecord)
            continue;
        const QVariant current = property.read(&m_profile);
        if (!current.isValid() || !values.contains(name))
            continue;
        if (values.value(name) != current) {
            qDebug().noquote() << "LoggedInUser::put" << name << "was changed";
            return true;
        }
    }
    return false;
}

void LoggedInUser::put(int id, QueryItems /*query*/, QStringList /*parameters*/, QVariantMap body)
{
    qDebug() << "LoggedInUser::put invoked";
    const QVariantMap values = body.value(keyLoggedInUser).toMap();
    // A body without a version reads as 0 and so matches only while the own version is 0.
    const int sentVersion = values.value(keyVersionRecord).toMap().value(QStringLiteral("version")).toInt();
    if (sentVersion != int(version())) {
        // Nothing of the edit is applied. The answer carries the current state beside the error:
        // if the page sends version 7 while this object is at 8, it gets the data of version 8
        // back.
        QVariantMap answer = response();
        answer.insert(QStringLiteral("_error"), QVariantMap{{QStringLiteral("message"), "Modification collision"}});
        putReadyCallbacks.fire(id, answer, true);
        return;
    }
    // Taken before the writes below, after which the profile would be compared with its own new
    // values.
    const bool vCardChanged = profileChangedBy(values);
    QtJson::qvariant2qobject(values, &m_profile);
    QtJson::qvariant2qobject(values, &m_contact);
    QtJson::qvariant2qobject(values, this);
    incrementVersion();
    m_replyDirty = true;
    const QVariantMap answer = response();
    pushCallbacks.fire(answer);
    putReadyCallbacks.fire(id, answer, false);
    // The avatar is not a property, so profileChangedBy() cannot see it and it is asked about
    // separately.
    if (vCardChanged || m_profile.avatarDiffersFromPrevious()) {
        qDebug() << "LoggedInUser::put vCard was changed";
        emit vCardStoreRequested(m_profile.toVCard());
    }
}

void LoggedInUser::handleVCard(VCardPtr vCard)
{
    qDebug() << "LoggedInUser::handleVCard invoked";
    m_profile.fromVCard(vCard);
    // Set on the profile directly, so that the vCard and the substitute name go out in one push.
    if (m_profile.nickName().isEmpty() && !m_profile.jabberid().isEmpty())
        m_profile.setNickName(jabberID2UserID(m_profile.jabberid()));
    notifyChanged();
}

void LoggedInUser::setNickName(QString nickName)
{
    if (nickName == m_profile.nickName())
        return;
    m_profile.setNickName(nickName);
    notifyChanged();
}

void LoggedInUser::setOnline(bool online)
{
    if (online == m_contact.online())
        return;
    m_contact.setOnline(online);
    notifyChanged();
}

void LoggedInUser::successfulSignIn()
{
    // A null vCard empties the profile and emits avatarCleared, so nothing of an earlier user
    // shows until a vCard arrives.
    m_profile.fromVCard(VCardPtr());
    m_contact.setOnline(true);
    notifyChanged();
}

void LoggedInUser::vCardStoreSuccessful()
{
    m_profile.vCardStoreSuccessful();
}

void LoggedInUser::vCardStoreFailed()
{
    m_profile.vCardStoreFailed();
    notifyChanged();
}

void LoggedInUser::clear()
{
    m_contact.setOnline(false);
    m_profile.clear();
    // Set by hand because notifyChanged() would also push and raise the version.
    m_replyDirty = true;
    m_reply.clear();
    m_username.clear();
    m_password.clear();
    m_previousPasswords.clear();
    m_authSource.clear();
}
