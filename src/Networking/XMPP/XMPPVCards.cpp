// Profiles of the messaging client: fetched vCards of other users and of the signed-in user,
// and the store of the own vCard. Runs in the thread "XMPP".
#include "Networking/XMPP/XMPP.h"

#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPText.h"
#include "shipworks_env.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"

#include <gloox/client.h>
#include <gloox/vcard.h>
#include <gloox/vcardmanager.h>

#include <QDateTime>

using xmpptext::fromStd;
using xmpptext::std8;

void XMPP::fetchUserVCard(const QString& jid)
{
    const QString normalised = normalizedJabberID(jid);
    qCDebug(lcXmpp).noquote() << "fetchUserVCard called for" << normalised;
    if (!hasUserPart(normalised))
        return;
    m_vcardManager->fetchVCard(gloox::JID(std8(normalised)), this);
}

void XMPP::handleVCard(const gloox::JID& jid, const gloox::VCard* vcard)
{
    QString bare = normalizedJabberID(fromStd(jid.bare()));
    // The server answers for the account itself without naming a sender.
    if (bare.isEmpty() || isOwnJid(bare)) {
        VCardPtr own(vcard ? static_cast<gloox::VCard*>(vcard->clone()) : new gloox::VCard());
        own->setJabberid(std8(ownJid()));
        emit loggedInUserVCardReady(own);
        // The page asks for its own profile as for anyone's (the add form looks every typed
        // address up): that request is answered below like any other.
        bare = normalizedJabberID(ownJid());
        if (!m_pendingUserRequests.contains(bare))
            return;
    }

    std::shared_ptr<User> user;
    {
        QMutexLocker locker(&m_usersLock);
        std::shared_ptr<User>& slot = m_users[bare];
        if (!slot) {
            slot = std::make_shared<User>();
            connect(slot.get(), &User::avatarAvailable, this, &XMPP::avatarAvailable);
        }
        user = slot;
    }
    // The user changes under its own lock; its avatar signal leaves after that.
    if (vcard) {
        VCardPtr copy(static_cast<gloox::VCard*>(vcard->clone()));
        copy->setJabberid(std8(bare));
        user->fromVCard(copy);
    }

    const auto contact = m_contacts.find(bare);
    if (contact != m_contacts.end()) {
        Contact& entry = *contact->second;
        const QString name = profileName(bare, *user);
        // The service account takes its nick name even when it is the same.
        if (!name.isEmpty() && (name != entry.rosterNickName() || bare == serviceAccountJid())) {
            entry.setRosterNickName(name);
            entry.touch();
            refreshContactEntry(bare);
            scheduleContactsPush();
        }
    }
    if (user->nickName().isEmpty())
        user->setNickName(jabberID2UserID(bare));
    if (user->jabberid().isEmpty())
        user->setJabberid(bare);
    user->incrementVersion();
    m_usersDirty = true;

    const auto pending = m_pendingUserRequests.find(bare);
    if (pending != m_pendingUserRequests.end()) {
        const int requestId = pending.value();
        m_pendingUserRequests.erase(pending);
        emit getUserReady(requestId, getUserResponse(bare), false);
    }
}

QString XMPP::serviceAccountJid()
{
    return normalizedJabberID(shipworks_env::kelboxJabberId());
}

QString XMPP::profileName(const QString& bareJid, const User& user)
{
    QString nick, first, last;
    user.names(nick, first, last);
    if (bareJid == serviceAccountJid())
        return nick;
    return (first + QLatin1Char(' ') + last).trimmed();
}

QString XMPP::profileName(const QString& bareJid)
{
    std::shared_ptr<User> user;
    {
        QMutexLocker locker(&m_usersLock);
        const auto it = m_users.find(bareJid);
        if (it == m_users.end())
            return QString();
        user = it->second;
    }
    return profileName(bareJid, *user);
}

QVariantMap XMPP::getUserResponse(const QString& jid)
{
    qCDebug(lcXmpp).noquote() << "getUserResponse with" << jid;
    QMutexLocker locker(&m_usersLock);
    const auto it = m_users.find(jid);
    const QVariantMap map = it != m_users.end() ? QtJson::qobject2qvariant(it->second.get()) : QVariantMap();
    return QVariantMap{{QStringLiteral("users/") + jid, map}};
}

void XMPP::storeLoggedInUserVCard(VCard* vCard)
{
    if (!vCard)
        return;
    qCDebug(lcXmpp).noquote() << "storeLoggedInUserVCard invoked" << fromStd(vCard->jabberid());
    m_vcardManager->storeVCard(vCard, this);
}

void XMPP::handleVCardResult(gloox::VCardHandler::VCardContext context, const gloox::JID& jid,
                             gloox::StanzaError error)
{
    if (context != gloox::VCardHandler::StoreVCard) {
        // An account that never stored a profile has none: the signed-in user still gets its
        // (empty) profile, named after the user id.
        // A profile the page asked for is answered as well, or the page waits for it for ever.
        const QString bare = normalizedJabberID(fromStd(jid.bare()));
        if (error == gloox::StanzaErrorItemNotFound && (bare.isEmpty() || isOwnJid(bare)))
            handleVCard(jid, nullptr);
        else if (error != gloox::StanzaErrorUndefined && m_pendingUserRequests.contains(bare))
            handleVCard(jid, nullptr);
        return;
    }
    if (error == gloox::StanzaErrorUndefined) {
        emit loggedInUserVCardStoreSuccesful();
        if (m_state == StateConnected) {
            m_client->setPresence();
            m_lastPresenceAt = QDateTime::currentMSecsSinceEpoch();
        }
    } else {
        emit loggedInUserVCardStoreFailed();
    }
}
