#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <mutex>

class ServiceStandIn;
class SignInRoutes;

// Middle-tier routes for the signed-in user's account, K7 browsing and the transfer queries.
// Answers echo what the middle tier understood (decoded ids, query values, the agency), so a
// test sees both the target as sent and its meaning.
//   GET  /users/me, /users/me/plans            the profile, the plans
//   POST /users/me/roster, /invites            200 {"items": [...]}; 400 unless every item
//                                              is {"email": text}; refusePeople's status
//   PUT  /user/me                              200 {} and the password changes when
//                                              "currentPassword" matches; else 400 with
//                                              {"error": {"message": ...}}. With sign-ins
//                                              to follow (followSignIns), the password is
//                                              that of the account signed in last, and its
//                                              sign-in takes the new one
//   POST /resetpassword/mail                   200 {"userId": ..., "sent": true}; 400 without
//                                              a user id
//   GET  /destinations/list                    the K7 destinations
//   GET  /v2/transfers/kelbox/...              projects, project folders and metadata,
//                                              folders and metadata, assets, files, each
//                                              echoing "agency", "id", "page", "size", "q"
//   POST /v2/transfers/kelbox/folders          201 {"id", "name", "parentId"} of the folder
//   GET  /transfers/incoming                   {"transfers": the first "size" transfers}
//   GET  /transfers/ID                         {"transfer": the record set for ID, else
//                                              {"id", "filesNumber", "files"}}
//   POST /mail/newtransfer                     200 {}; 400 without "uuid" or "to"
//   POST /reservations                         201 {"reservation": {"_id", "expiresAt", ...}};
//                                              402 with {"error": {"message"}} beyond the
//                                              credit
//   GET  /associations/instance/getConversionFileData   {"associationId", "conversionFile": a
//                                              data URL of the stylesheet set, Base64}
//   GET  /redirectSignedUrl/upload|download    302 to the decoded "url" with a signature
//                                              query item; 400 when it does not decode
// Fault switch, for a test that drives the stand-in from outside its process:
//   POST /stand-in/people/refusals             {"route": "roster"|"invites", "status": n}:
//                                              refusePeople; 204, or 400 for another route or
//                                              a status that is neither 0 nor 400 to 599
// Scripted answers of the stand-in still come first.
class AccountK7TransferRoutes {
public:
    AccountK7TransferRoutes();
    AccountK7TransferRoutes(const AccountK7TransferRoutes&) = delete;
    AccountK7TransferRoutes& operator=(const AccountK7TransferRoutes&) = delete;

    void install(ServiceStandIn& standIn);

    // Password, credit, incoming transfers, their records, the stylesheet and the refusals of
    // people back to their defaults.
    void reset();
    void setPassword(const QString& password);
    // The password last set or changed here.
    QString password() const;
    // From now on a change checks and changes the password of the account these sign-ins
    // signed in last, as the service does. They must outlive the routes; reset() keeps them.
    void followSignIns(SignInRoutes* signIns);
    void setCredit(qint64 bytes);
    void setIncomingTransfers(const QJsonArray& transfers);
    // The detail record answered for one transfer id.
    void setTransferDetails(const QString& id, const QJsonObject& transfer);
    // The stylesheet of every form association.
    void setConversionFile(const QByteArray& stylesheet);

    // POST /users/me/roster and POST /invites.
    enum class PeopleRoute { Roster, Invites };
    // From now on the route refuses every list with status (400 to 599) and {"error":
    // {"message"}}; 0 takes the lists again, as reset() does.
    void refusePeople(PeopleRoute route, int status);
    // As HV_SERVICE_REFUSE_ROSTER and HV_SERVICE_REFUSE_INVITES say, each a status as above (unset:
    // as before), for the stand-in's program and the demo.
    void refusePeopleAsEnvironmentSays();

    static const QString defaultPassword;
    static const qint64 defaultCredit;
    // The one plan of the plans answer, with the fields the subscriptions tab shows: its package,
    // "currentBytes" {"total", "available"} and the period's dates (ms since the epoch).
    static QJsonObject defaultPlan();
    // What the redirect routes append to the decoded address.
    static const QString signatureQuery;

    // The inverse of the client's "url" parameter: Base64 of the address with its spaces,
    // control bytes and non-ASCII bytes percent-encoded. Empty when it does not decode.
    static QString decodeRedirectParameter(const QByteArray& parameter);

private:
    void handleRoster(const httplib::Request& request, httplib::Response& response);
    void handlePeopleRefusal(const httplib::Request& request, httplib::Response& response);
    void handlePasswordChange(const httplib::Request& request, httplib::Response& response);
    // id: what the route's wildcard took, empty for a route without one.
    void handleK7(const httplib::Request& request, httplib::Response& response, const QString& kind, const QString& id);
    void handleCreateFolder(const httplib::Request& request, httplib::Response& response);
    void handleIncoming(const httplib::Request& request, httplib::Response& response);
    void handleDetails(const httplib::Request& request, httplib::Response& response, const QString& id);
    void handleConversionFile(const httplib::Request& request, httplib::Response& response);
    void handleReservation(const httplib::Request& request, httplib::Response& response);
    void handleRedirect(const httplib::Request& request, httplib::Response& response);

    mutable std::mutex m_mutex;
    QString m_password;
    SignInRoutes* m_signIns = nullptr;
    qint64 m_credit = 0;
    QJsonArray m_incoming;
    QMap<QString, QJsonObject> m_details;
    QByteArray m_conversionFile;
    int m_folderSerial = 0;
    int m_reservationSerial = 0;
    int m_rosterRefusal = 0;
    int m_invitesRefusal = 0;
};
