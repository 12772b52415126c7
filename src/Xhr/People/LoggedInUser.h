#pragma once

#include "LoggedInUserInterface.h"
#include "Xhr/People/ContactProto.h"
#include "Xhr/People/User.h"
#include "Xhr/PageMaps/XhrObject.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

#include <list>

// The signed-in user: the sign-in data the shell and the middle-tier client share, the own
// profile from the vCard, the online flag, and the page's /loggedInUser resource. Lives in the
// GUI thread; the messaging client reaches it through queued signals. The password is no
// property: the page's map is made of the properties, and the page never gets the password
// (the middle-tier client and the shell read it through password()).
class SHIPWORKS_AUTOTEST_EXPORT LoggedInUser : public XhrObject, public LoggedInUserInterface {
    Q_OBJECT
    Q_PROPERTY(QString username READ username WRITE setUsername)
    Q_PROPERTY(QString authSource READ authSource WRITE setAuthSource)

public:
    explicit LoggedInUser(QObject* parent = nullptr);

    void setLogin(const QString& login) override;
    void setUsername(const QString& userId) override;
    void setPassword(const QString& password) override;
    void setPreviousPasswords(const QStringList& passwords) override { m_previousPasswords = passwords; }
    void setAuthSource(const QString& authSource) override;
    void addJwt(const QString& jwt) override;
    QString login() override { return m_login; }
    QString username() override { return m_username; }
    QString password() override { return m_password; }
    QStringList previousPasswords() override { return m_previousPasswords; }
    QString authSource() override { return m_authSource; }
    std::list<QString>& jwts() override { return m_jwts; }
    QString jabberId() override;
    void names(QString& firstName, QString& lastName) override;
    void setAvatar(const QByteArray& avatar) override;
    void clearAvatar() override;
    void get(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    void put(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    bool online() override { return m_contact.online(); }

    // The sign-out reset: no push, the version stays.
    void clear();
    QVariantMap response();
    const User& profile() const { return m_profile; }

signals:
    // The receiver owns the vCard.
    void vCardStoreRequested(VCard* vcard);
    void avatarAvailable(QString userId, QByteArray avatar);

public slots:
    void handleVCard(VCardPtr vCard);
    void vCardStoreSuccessful();
    void vCardStoreFailed();
    void setOnline(bool online);
    void setNickName(QString nickName);
    void successfulSignIn();

private:
    void notifyChanged();
    bool profileChangedBy(const QVariantMap& values) const;

    ContactProto m_contact;
    User m_profile;
    bool m_replyDirty = true;
    QVariantMap m_reply;
    QString m_login;
    QString m_username;
    QString m_password;
    QStringList m_previousPasswords;
    QString m_authSource;
    std::list<QString> m_jwts;
};
