#pragma once

#include "utils/shipworks_global.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <map>

class LoggedInUserInterface;
class MTServices;
class S3BucketList;
class TransferContainerInterface;
class XMPPInterface;

// One sign-in of one user: the signed-in user, the middle-tier client, messaging and transfers
// wired together, with the connection state. Made by shipworks::createSession and owned by the
// caller, who deletes it before the engine. Lives in the GUI thread.
class SHIPWORKS_EXPORT shipworks_session : public QObject {
    Q_OBJECT
public:
    enum class Error : int { NoError = 0, Connection = 1, Authentication = 2, LoggedInOtherPlace = 3, PingFailure = 4 };
    Q_ENUM(Error)

    ~shipworks_session() override;

    // Null when the session has no messaging client.
    virtual XMPPInterface* xmpp() = 0;
    // Signs in with the token, or by password when it is empty; the outcome comes as online().
    virtual void authenticate(const QString& jwt) = 0;
    // Ends with logOutFinished(); the session stays usable for a later sign-in.
    virtual void logOut(bool quitting) = 0;
    // Null when the session has no transfers container.
    virtual TransferContainerInterface* transfers() = 0;
    virtual MTServices* services() = 0;
    virtual LoggedInUserInterface* loggedInUser() = 0;
    // The environment's current bucket list.
    virtual const S3BucketList& s3BucketList() = 0;
    // After a large history: loads (or trims) it and goes online.
    virtual void completeSignIn(bool trimHistory) = 0;
    virtual QString selectedS3BucketId() = 0;
    virtual QString s3BucketHost() = 0;
    virtual void resetS3BucketSelection() = 0;
    virtual std::map<QString, QString> configurationList() = 0;
    virtual void setFileMetadataProvider(std::function<QJsonObject(const QString& path)> provider) = 0;
    // A new test session for the diagnostics page; the previous one is deleted later. Null when
    // the session goes without network tests.
    virtual QObject* createPerformanceTestSession() = 0;

    // How an error appears in log lines: "shipworks_session::Error::Connection" and so on.
    static QString errorName(Error error);

signals:
    void logOutFinished();
    void online(bool online, shipworks_session::Error error);

protected:
    shipworks_session();
};
