#pragma once

#include "Networking/MTServices/AddOrInviteUsersRequest.h"
#include "Networking/MTServices/CancelRegisteredFileUpload.h"
#include "Networking/MTServices/ChangeUserPassword.h"
#include "Networking/MTServices/CheckUpdateRequest.h"
#include "Networking/MTServices/CompleteRegisterCrashReport.h"
#include "Networking/MTServices/CompleteRegisterLogFile.h"
#include "Networking/MTServices/CompleteUploadRequest.h"
#include "Networking/MTServices/CountryListRequest.h"
#include "Networking/MTServices/GetFormAssociationRequest.h"
#include "Networking/MTServices/GetSignedDownloadUrl.h"
#include "Networking/MTServices/GetSignedUploadUrls.h"
#include "Networking/MTServices/GetUploadedInfo.h"
#include "Networking/MTServices/IncomingTransfersRequest.h"
#include "Networking/MTServices/K7CreateFolderRequest.h"
#include "Networking/MTServices/K7GetAssetRequest.h"
#include "Networking/MTServices/K7GetDestinationsRequest.h"
#include "Networking/MTServices/K7GetFileRequest.h"
#include "Networking/MTServices/K7GetFolderRequest.h"
#include "Networking/MTServices/K7GetProjectRequest.h"
#include "Networking/MTServices/K7ListFolderRequest.h"
#include "Networking/MTServices/K7ListProjectFoldersRequest.h"
#include "Networking/MTServices/K7ListProjectsRequest.h"
#include "Networking/MTServices/NewTransferRequest.h"
#include "Networking/MTServices/PingRequest.h"
#include "Networking/MTServices/RedirectURLRequest.h"
#include "Networking/MTServices/RegisterCrashReport.h"
#include "Networking/MTServices/RegisterLogFile.h"
#include "Networking/MTServices/RegisterNewTransfer.h"
#include "Networking/MTServices/RegisterNewUpload.h"
#include "Networking/MTServices/RegisterTransferFiles.h"
#include "Networking/MTServices/ResetUserPassword.h"
#include "Networking/MTServices/TransferDetailsRequest.h"
#include "Networking/MTServices/UploadCreditReservationRequest.h"
#include "Networking/MTServices/UserInfoRequest.h"
#include "Networking/MTServices/UserPlansRequest.h"
#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QDebug>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class LoggedInUserInterface;
class MTAuthenticatedServiceRequest;

// The session's middle-tier client: signs the user in by password or token, reuses a valid
// session cookie, sends every authenticated request and parks those answered 401 until the next
// sign-in, which resends them once or fails them with its own error. It also creates every
// request, and is the page's "services" object.
//
// Sign-in answers set their cookies through this class, not by the manager: a sign-in dropped by
// clear() or a token of another account never reaches the jar. The jar is shared with the
// keep-alive's thread, so the constructor gives the manager a SharedCookieJar around the jar it
// has when that is of another kind.
class SHIPWORKS_EXPORT MTServices : public QObject {
    Q_OBJECT
public:
    enum Error { NoError = 0, Connection = 1, Authentication = 2, Jwt = 3 };
    Q_ENUM(Error)

    // Without a user, sign-ins send empty credentials.
    explicit MTServices(QNetworkAccessManager& manager, LoggedInUserInterface* user = nullptr,
                        QObject* parent = nullptr);
    ~MTServices() override;

    void launchAuth(bool tryCookie);
    void processJwt(const QString& jwt);
    void abortAuth();
    // Drops every request and every sign-in in flight, and forgets the session's token.
    void clear();

    Q_INVOKABLE QVariant getAuthSourcesListRequest() const;
    QString getDefaultAuthSourceId() const;
    QStringList getAuthSourceRestrictions(const QString& sourceId) const;

    // Factories: a new request without parent, not started. A request deletes itself once answered;
    // one made by an invokable factory (the page's) that is still unanswered when this object goes
    // away is deleted with it. The page deletes answered ones itself.
    Q_INVOKABLE CheckUpdateRequest* createDACheckUpdateRequest();
    Q_INVOKABLE CountryListRequest* createCountryListRequest();
    PingRequest* createPingRequest();
    RegisterCrashReport* createRegisterCrashReportRequest(const QString& uuid, const QString& version,
                                                          const QString& description, const QString& userName);
    CompleteRegisterCrashReport* createCompleteRegisterCrashReportRequest(const QString& uuid);
    RegisterLogFile* createRegisterLogFileRequest(const QString& type, const QString& uuid, const QString& version,
                                                  const QString& userName,
                                                  const std::map<QString, std::vector<QString>>& logTypes);
    CompleteRegisterLogFile* createCompleteRegisterLogFileRequest(const QString& uuid, const QString& logType);

    Q_INVOKABLE AddOrInviteUsersRequest* createAddUsersRequest(const QVariantList& usersList);
    Q_INVOKABLE AddOrInviteUsersRequest* createInviteUsersRequest(const QVariantList& usersList);
    Q_INVOKABLE UserPlansRequest* createUserPlansRequest();
    Q_INVOKABLE UserInfoRequest* createUserInfoRequest();
    Q_INVOKABLE K7GetDestinationsRequest* createK7GetDestinationsRequest();
    Q_INVOKABLE K7ListProjectsRequest* createK7ListProjectsRequest(const QString& i_agencyId,
                                                                   const QString& i_searchString, int i_page,
                                                                   int i_size);
    Q_INVOKABLE K7ListProjectFoldersRequest* createK7ListProjectFoldersRequest(const QString& i_agencyId,
                                                                               const QString& i_projectId,
                                                                               const QString& i_searchString,
                                                                               int i_page, int i_size);
    Q_INVOKABLE K7GetProjectRequest* createK7GetProjectRequest(const QString& i_agencyId, const QString& i_projectId);
    Q_INVOKABLE K7ListFolderRequest* createK7ListFolderRequest(const QString& i_agencyId, const QString& i_folderId,
                                                               const QString& i_searchString, int i_page, int i_size);
    Q_INVOKABLE K7GetFolderRequest* createK7GetFolderRequest(const QString& i_agencyId, const QString& i_folderId);
    Q_INVOKABLE K7GetAssetRequest* createK7GetAssetRequest(const QString& i_agencyId, const QString& i_assetId);
    Q_INVOKABLE K7GetFileRequest* createK7GetFileRequest(const QString& i_agencyId, const QString& i_fileId);
    Q_INVOKABLE ResetUserPassword* createResetUserPasswordRequest(const QString& i_userId);
    Q_INVOKABLE ChangeUserPassword* createChangeUserPasswordRequest(const QString& i_oldPassword,
                                                                    const QString& i_newPassword);

    K7CreateFolderRequest* createK7CreateFolderRequest(const QString& agencyId, const QString& parentFolderId,
                                                       const QString& folderName);
    IncomingTransfersRequest* createIncomingTransfersRequest(int size);
    TransferDetailsRequest* createTransferDetailsRequest(const QString& transferId, int filesNumber);
    NewTransferRequest* createNewTransferRequest(const QString& uuid, const QString& firstName,
                                                 const QString& lastName, const QString& sender,
                                                 const QStringList& recipients, const QMap<QString, qint64>& files);
    UploadCreditReservationRequest* createUploadCreditReservationRequest(const QString& transferId,
                                                                         qint64 bytesRequested);
    GetFormAssociationRequest* createGetFormAssociationRequest(const QString& associationId);
    RedirectURLRequest* createGetDownloadSignedUrlRequest(const QString& url);
    RedirectURLRequest* createGetUploadSignedUrlRequest(const QString& url);
    // Upload and download URLs of the data path; the arguments go to the request unchanged.
    RegisterNewUpload* createK7RegisterNewAttachmentRequest(const QString& id, const QString& name, quint64 size,
                                                            const QString& path, const QString& transferId,
                                                            const QString& type, const QString& agencyId);
    RegisterNewUpload* createK7RegisterNewFileRevision(const QString& id, const QString& name, quint64 size,
                                                       const QString& path, const QString& transferId,
                                                       const QString& type, const QString& agencyId);
    RegisterNewUpload* createK7RegisterNewUploadRequest(const QString& name, quint64 size, const QString& path,
                                                        const QString& transferId, const QString& type,
                                                        const QString& folderId, const QString& agencyId);
    RegisterNewUpload* createP2PRegisterNewUploadRequest(const QString& name, quint64 size, const QString& path,
                                                         const QString& transferId, const QString& bucketId,
                                                         bool isSpeedTest);
    GetUploadedInfo* createGetUploadedInfoRequest(const QString& fileId, const QString& bucketId);
    GetSignedUploadUrls* createGetSignedUploadUrlsRequest(bool isK7, const QString& uploadId,
                                                          const QString& partNumbers);
    GetSignedDownloadUrl* createK7GetSignedDownloadUrlRequest(const QString& agencyId, const QString& fileId,
                                                              const QString& elementId, const QString& transferId);
    GetSignedDownloadUrl* createP2PGetSignedDownloadUrlRequest(const QString& fileId, const QString& bucketId,
                                                               bool isSpeedTest);
    CompleteUploadRequest* createCompleteUploadRequest(bool isK7, const QString& uploadId, const QVariantMap& parts);
    CancelRegisteredFileUpload* createCancelRegisteredFileUpload(bool isK7, const QString& uploadId);
    // Registration of an upload as a transfer, and of its further files in blocks.
    RegisterNewTransfer* createRegisterNewTransferRequest(const RegisterNewTransfer::Request& request);
    RegisterTransferFiles* createRegisterTransferFilesRequest(const RegisterTransferFiles::Request& request);

signals:
    // On success authCookie is the session's token and userId the user's id; both empty on failure.
    void authFinishedSignal(MTServices::Error error, QByteArray authCookie, QString userId);
    void jwtStatus(bool status);
    // A token checked beside the signed-in user belongs to another account; it was not adopted.
    void jwtOfAnotherAccount(const QString& userId);

private slots:
    void handleSignInFinished();
    void handleTokenSignInFinished();

private:
    friend class MTAuthenticatedServiceRequest;

    struct Parked {
        QPointer<MTAuthenticatedServiceRequest> request;
        QPointer<QNetworkReply> placeholder;
    };
    struct TokenSignIn {
        bool cookieReused = false;
        // Given while a user was signed in: adopted only for the same account.
        bool checkOnly = false;
    };

    void start(MTAuthenticatedServiceRequest* request);
    void send(MTAuthenticatedServiceRequest* request);
    void failBeforeSending(MTAuthenticatedServiceRequest* request, int error, const QString& text);
    void finishExchange(QNetworkReply* reply);
    void park(MTAuthenticatedServiceRequest* request, QNetworkReply* reply);
    void abortParked(QNetworkReply* placeholder);
    void detach(const Parked& parked);
    void restartParked();
    bool lookForValidCookie();
    QNetworkReply* sendSignIn(const QByteArray& body, bool checkOnly);
    void sendPasswordSignIn(const QString& password);
    // Settles unconfirmed password changes by the sign-in's outcome; true when the next older
    // password was sent to be tried in its place.
    bool settlePassword(QNetworkReply* outcome);
    void authFinished(const QByteArray& body, QNetworkReply* reply);
    void adoptSignIn(QNetworkReply* reply);
    void dropSignIn(QNetworkReply* reply);
    QString userName() const;
    template <typename Request>
    Request* madeForPage(Request* request);

    QNetworkAccessManager& m_manager;
    LoggedInUserInterface* m_user;
    QNetworkReply* m_signInReply = nullptr;
    // The passwords the password sign-in in flight may present, newest first, and the index of
    // the one it presents.
    QStringList m_signInPasswords;
    int m_signInTry = 0;
    std::vector<Parked> m_parked;
    std::map<QNetworkReply*, QPointer<MTAuthenticatedServiceRequest>> m_running;
    std::map<QNetworkReply*, TokenSignIn> m_tokenSignIns;
    // The last "x-auth-token" of this sign-in; empty while no user is signed in.
    QByteArray m_token;
    QSet<const QObject*> m_started;
    QSet<const QObject*> m_resent;
    // What the invokable factories made and nobody has deleted yet.
    std::vector<QPointer<QObject>> m_pageRequests;
    // Raised by clear(), so that a handler that clears stops what was under way.
    quint64 m_generation = 0;
};

SHIPWORKS_EXPORT QDebug operator<<(QDebug debug, MTServices::Error error);
