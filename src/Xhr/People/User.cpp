/*
 * Holds one profile behind a mutex and converts it to and from a gloox vCard. fromVCard takes over
 * what arrived and reports the avatar by signal; toVCard builds a new vCard from the fields for a
 * store. An avatar edit goes through beginAvatarEdit, which keeps the earlier picture until
 * vCardStoreSuccessful drops it or vCardStoreFailed puts it back. The read and write helpers lock
 * the mutex themselves, and it is not recursive, so code that already holds it must use the fields
 * directly.
 */
#include "Xhr/People/User.h"

#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPText.h"

#include <gloox/vcard.h>

#include <QMimeDatabase>
#include <QStringList>

using xmpptext::fromStd;
using xmpptext::std8;

namespace {

const QString keyEmail = QStringLiteral("email");
const QString keyNumber = QStringLiteral("number");
const QString keyType = QStringLiteral("type");

} // namespace

User::User(QObject* parent)
    : XhrObject(parent)
{
}

void User::registerMetaTypes()
{
    // The strings repeat the spelling used in the signal signatures, by which Qt looks up the
    // argument types of a queued call.
    qRegisterMetaType<VCardPtr>("VCardPtr");
    qRegisterMetaType<VCard*>("VCard*");
}

// The result also serves as a yes-or-no test: fromVCard drops a photo, and toVCard leaves it out,
// when the string is empty. PNG bytes give "image/png"; plain text gives an empty string.
QString User::avatarImageType(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QString();
    static const QStringList raster = {QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                       QStringLiteral("image/gif"), QStringLiteral("image/bmp"),
                                       QStringLiteral("image/webp")};
    // Only the content is examined; no file name or declared type takes part.
    const QString type = QMimeDatabase().mimeTypeForData(bytes).name();
    return raster.contains(type) ? type : QString();
}

QString User::nickName() const { return read(m_nickName); }
void User::setNickName(const QString& value)
{
    // An edit with a blank nickname keeps the current one. fromVCard and clearFields assign the
    // field directly and can still empty it.
    if (!value.isEmpty())
        write(m_nickName, value);
}
QString User::firstName() const { return read(m_firstName); }
void User::setFirstName(const QString& value) { write(m_firstName, value); }
QString User::lastName() const { return read(m_lastName); }
void User::setLastName(const QString& value) { write(m_lastName, value); }
QString User::url() const { return read(m_url); }
void User::setUrl(const QString& value) { write(m_url, value); }
QString User::birthday() const { return read(m_birthday); }
void User::setBirthday(const QString& value) { write(m_birthday, value); }
QString User::timeZone() const { return read(m_timeZone); }
void User::setTimeZone(const QString& value) { write(m_timeZone, value); }
QString User::organization() const { return read(m_organization); }
void User::setOrganization(const QString& value) { write(m_organization, value); }
QVariantMap User::emailAddress() const { return read(m_emailAddress); }
void User::setEmailAddress(const QVariantMap& value) { write(m_emailAddress, value); }
QVariantMap User::phoneNumber() const { return read(m_phoneNumber); }
void User::setPhoneNumber(const QVariantMap& value) { write(m_phoneNumber, value); }
QString User::userCountry() const { return read(m_userCountry); }
void User::setUserCountry(const QString& value) { write(m_userCountry, value); }
QString User::userCity() const { return read(m_userCity); }
void User::setUserCity(const QString& value) { write(m_userCity, value); }
QString User::userState() const { return read(m_userState); }
void User::setUserState(const QString& value) { write(m_userState, value); }
QString User::jabberid() const { return read(m_jabberid); }
void User::setJabberid(const QString& value) { write(m_jabberid, value); }

void User::names(QString& nick, QString& first, QString& last) const
{
    // One lock for all three: separate getters could mix names from before and after a fromVCard
    // running in another thread.
    std::lock_guard<std::mutex> locker(m_lock);
    nick = m_nickName;
    first = m_firstName;
    last = m_lastName;
}

QByteArray User::avatar() const { return read(m_avatar); }
bool User::avatarChanged() const { return read(m_avatarChanged); }

bool User::avatarDiffersFromPrevious() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    // The flag alone is not enough. If picture A is replaced by B and then by A again, the flag is
    // true but the bytes match, so the result is false.
    return m_avatarChanged && m_avatar != m_previousAvatar;
}

void User::fromVCard(VCardPtr vCard)
{
    if (!vCard) {
        {
            std::lock_guard<std::mutex> locker(m_lock);
            clearFields();
        }
        // Emitted after the inner block has released the lock, since a directly connected slot
        // that reads the profile would otherwise lock the same mutex again and hang.
        emit avatarCleared();
        return;
    }

    // Everything is read from the vCard first, so the lock is held only for the assignment.
    QVariantMap emails;
    // The address is the key, so duplicates collapse and the last one wins: the same address
    // listed first as home and then as not home ends as one entry of type 2.
    for (const gloox::VCard::Email& email : vCard->emailAddresses()) {
        const QString address = fromStd(email.userid);
        emails.insert(address, QVariantMap{{keyEmail, address}, {keyType, email.home ? HomeEntry : OtherEntry}});
    }
    QVariantMap phones;
    for (const gloox::VCard::Telephone& phone : vCard->telephone()) {
        const QString number = fromStd(phone.number);
        phones.insert(number, QVariantMap{{keyNumber, number}, {keyType, phone.home ? HomeEntry : OtherEntry}});
    }
    // The photo's own type claim is not trusted: only bytes that are a raster image count.
    QByteArray photo(vCard->photo().binval.data(), int(vCard->photo().binval.size()));
    if (avatarImageType(photo).isEmpty())
        photo.clear();
    const QString jabberId = fromStd(vCard->jabberid());
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_nickName = fromStd(vCard->nickname());
        m_firstName = fromStd(vCard->name().given);
        m_lastName = fromStd(vCard->name().family);
        m_url = fromStd(vCard->url());
        m_birthday = fromStd(vCard->bday());
        m_timeZone = fromStd(vCard->tz());
        m_organization = fromStd(vCard->org().name);
        // A vCard without email addresses leaves the present map alone, whereas the text fields
        // above are overwritten even by empty values. Phone numbers and the postal address follow
        // the same rule as the emails.
        if (!vCard->emailAddresses().empty())
            m_emailAddress = emails;
        if (!vCard->telephone().empty())
            m_phoneNumber = phones;
        m_jabberid = jabberId;
        m_previousAvatar.clear();
        m_avatar = photo;
        if (!vCard->addresses().empty()) {
            // Only the first address is used; toVCard likewise writes a single one.
            const gloox::VCard::Address& address = vCard->addresses().front();
            m_userCity = fromStd(address.locality);
            m_userState = fromStd(address.region);
            m_userCountry = fromStd(address.ctry);
        }
    }
    // Works on the local copies, as the lock is already released here.
    if (!photo.isEmpty())
        emit avatarAvailable(jabberId, photo);
    else
        emit avatarCleared();
}

VCard* User::toVCard() const
{
    qCDebug(lcXmpp) << "User::toVCard invoked";
    auto* vcard = new gloox::VCard();
    // Held until the return, so the vCard shows the profile at one moment.
    std::lock_guard<std::mutex> locker(m_lock);
    vcard->setNickname(std8(m_nickName));
    // gloox takes the family name first and the given name second.
    vcard->setName(std8(m_lastName), std8(m_firstName));
    vcard->setUrl(std8(m_url));
    vcard->setBday(std8(m_birthday));
    vcard->setTz(std8(m_timeZone));
    vcard->setOrganization(std8(m_organization), gloox::StringList());
    // Walks the values only; the map's keys are not written. The kind is handed to gloox as its
    // type flags, so HomeEntry and OtherEntry must keep matching gloox's home bit 1 and work bit
    // 2. An entry without a kind passes 0.
    for (const QVariant& entry : m_emailAddress) {
        const QVariantMap map = entry.toMap();
        vcard->addEmail(std8(map.value(keyEmail).toString()), map.value(keyType).toInt());
    }
    for (const QVariant& entry : m_phoneNumber) {
        const QVariantMap map = entry.toMap();
        vcard->addTelephone(std8(map.value(keyNumber).toString()), map.value(keyType).toInt());
    }
    // The type written is what the bytes are; bytes that are no picture are not written.
    const QString type = avatarImageType(m_avatar);
    if (!type.isEmpty())
        vcard->setPhoto(std8(type), m_avatar.toStdString());
    // The arguments are positional: the empty strings fill the address parts the profile does not
    // hold. City, state and country return through locality, region and ctry in fromVCard.
    vcard->addAddress(std::string(), std::string(), std::string(), std8(m_userCity), std8(m_userState),
                      std::string(), std8(m_userCountry), 0);
    vcard->setJabberid(std8(m_jabberid));
    return vcard;
}

// The caller holds the lock. With avatar A, setting B and then C keeps A as the previous picture,
// so a failed store goes back to A and not to B.
void User::beginAvatarEdit()
{
    // The avatar from before the first change of an edit is what a failed store returns to, even
    // when it was none.
    if (!m_avatarChanged)
        m_previousAvatar = m_avatar;
    m_avatarChanged = true;
}

void User::setAvatar(QByteArray i_avatar)
{
    qCDebug(lcXmpp) << "UserProfile::setAvatar invoked";
    std::lock_guard<std::mutex> locker(m_lock);
    // Must precede the assignment, or the new picture would be kept as the previous one.
    beginAvatarEdit();
    m_avatar = i_avatar;
}

void User::clearAvatarAndStore()
{
    qCDebug(lcXmpp) << "UserProfile::clearAvatarAndStore invoked";
    std::lock_guard<std::mutex> locker(m_lock);
    // Starts no store itself. Removing an existing picture makes avatarDiffersFromPrevious() true,
    // which the owner of the profile checks.
    beginAvatarEdit();
    m_avatar.clear();
}

void User::vCardStoreSuccessful()
{
    qCDebug(lcXmpp) << "User::vCardStoreSuccessful invoked";
    QByteArray avatar;
    QString jabberId;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Copied under the lock so that the signal can be emitted after it is released.
        avatar = m_avatar;
        jabberId = m_jabberid;
        m_previousAvatar.clear();
        // Ends the edit: the next change takes the picture just stored as the one to return to.
        m_avatarChanged = false;
    }
    if (!avatar.isEmpty())
        emit avatarAvailable(jabberId, avatar);
    else
        emit avatarCleared();
}

void User::vCardStoreFailed()
{
    qCDebug(lcXmpp) << "User::vCardStoreFailed invoked";
    std::lock_guard<std::mutex> locker(m_lock);
    // Without an avatar edit the previous picture is empty, so restoring it after a failed store
    // of, say, a new last name would wipe the current avatar.
    if (m_avatarChanged)
        m_avatar = m_previousAvatar;
    m_previousAvatar.clear();
    m_avatarChanged = false;
}

void User::clearFields()
{
    for (QString* text : {&m_nickName, &m_firstName, &m_lastName, &m_url, &m_birthday, &m_timeZone,
                          &m_organization, &m_jabberid, &m_userCity, &m_userState, &m_userCountry})
        text->clear();
    m_emailAddress.clear();
    m_phoneNumber.clear();
    m_avatar.clear();
    m_previousAvatar.clear();
}

void User::clear()
{
    std::lock_guard<std::mutex> locker(m_lock);
    clearFields();
    // clearFields() leaves the flag alone. If it stayed true, the next avatar edit would not keep
    // the picture it starts from.
    m_avatarChanged = false;
}
