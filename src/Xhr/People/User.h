#pragma once

#include "Xhr/PageMaps/XhrObject.h"
#include "utils/shipworks_global.h"

#include <gloox/vcard.h>

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <mutex>

// Signals that carry a vCard name it as written here, so that connections by signature read
// "VCard*" and "VCardPtr".
using VCard = gloox::VCard;
using VCardPtr = std::shared_ptr<gloox::VCard>;
Q_DECLARE_METATYPE(VCardPtr)
Q_DECLARE_METATYPE(VCard*)

// One user's profile as the page reads and edits it, mapped to and from the vCard kept on the
// messaging server. The profiles of other users are written in the thread "XMPP" and read by the
// shell's notifications in the GUI thread: every field is read and changed under the object's own
// lock, and signals leave after the lock is released.
class SHIPWORKS_AUTOTEST_EXPORT User : public XhrObject {
    Q_OBJECT
    Q_PROPERTY(QString nickName READ nickName WRITE setNickName)
    Q_PROPERTY(QString firstName READ firstName WRITE setFirstName)
    Q_PROPERTY(QString lastName READ lastName WRITE setLastName)
    Q_PROPERTY(QString url READ url WRITE setUrl)
    Q_PROPERTY(QString birthday READ birthday WRITE setBirthday)
    Q_PROPERTY(QString timeZone READ timeZone WRITE setTimeZone)
    Q_PROPERTY(QString organization READ organization WRITE setOrganization)
    Q_PROPERTY(QVariantMap emailAddress READ emailAddress WRITE setEmailAddress)
    Q_PROPERTY(QVariantMap phoneNumber READ phoneNumber WRITE setPhoneNumber)
    Q_PROPERTY(QString userCountry READ userCountry WRITE setUserCountry)
    Q_PROPERTY(QString userCity READ userCity WRITE setUserCity)
    Q_PROPERTY(QString userState READ userState WRITE setUserState)
    Q_PROPERTY(QString jabberid READ jabberid WRITE setJabberid)

public:
    // Address and number kinds of the page's maps.
    enum EntryType { HomeEntry = 1, OtherEntry = 2 };

    explicit User(QObject* parent = nullptr);

    static void registerMetaTypes();
    // The image type the bytes themselves show, for the raster kinds an avatar may have; empty
    // for anything else (markup such as SVG included).
    static QString avatarImageType(const QByteArray& bytes);

    QString nickName() const;
    // An empty name is ignored.
    void setNickName(const QString& value);
    QString firstName() const;
    void setFirstName(const QString& value);
    QString lastName() const;
    void setLastName(const QString& value);
    QString url() const;
    void setUrl(const QString& value);
    QString birthday() const;
    void setBirthday(const QString& value);
    QString timeZone() const;
    void setTimeZone(const QString& value);
    QString organization() const;
    void setOrganization(const QString& value);
    QVariantMap emailAddress() const;
    void setEmailAddress(const QVariantMap& value);
    QVariantMap phoneNumber() const;
    void setPhoneNumber(const QVariantMap& value);
    QString userCountry() const;
    void setUserCountry(const QString& value);
    QString userCity() const;
    void setUserCity(const QString& value);
    QString userState() const;
    void setUserState(const QString& value);
    QString jabberid() const;
    void setJabberid(const QString& value);

    // The three names read together.
    void names(QString& nick, QString& first, QString& last) const;
    QByteArray avatar() const;
    bool avatarChanged() const;
    // Whether the next store must write the avatar: changed by an edit and not back where it was.
    bool avatarDiffersFromPrevious() const;

    // A new vCard of the profile; the caller owns it.
    VCard* toVCard() const;
    // Empties everything without a signal.
    void clear();

signals:
    void avatarAvailable(QString userId, QByteArray avatar);
    void avatarCleared();

public slots:
    void fromVCard(VCardPtr vCard);
    void vCardStoreSuccessful();
    void vCardStoreFailed();
    void clearAvatarAndStore();
    void setAvatar(QByteArray i_avatar);

private:
    template <typename T>
    T read(const T& field) const
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return field;
    }
    template <typename T>
    void write(T& field, const T& value)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        field = value;
    }
    void beginAvatarEdit();
    // Every field but the edit flag; the caller holds the lock.
    void clearFields();

    // A standard mutex, which thread checkers see through (Qt 5's own is opaque to them).
    mutable std::mutex m_lock;
    QString m_nickName;
    QString m_firstName;
    QString m_lastName;
    QString m_url;
    QString m_birthday;
    QString m_timeZone;
    QString m_organization;
    QVariantMap m_emailAddress;
    QVariantMap m_phoneNumber;
    QString m_userCountry;
    QString m_userCity;
    QString m_userState;
    QString m_jabberid;
    QByteArray m_avatar;
    QByteArray m_previousAvatar;
    bool m_avatarChanged = false;
};
