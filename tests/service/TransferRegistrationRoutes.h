#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>

#include <mutex>

class ServiceStandIn;

// Middle-tier routes that register an upload as a transfer and its files in blocks:
//   POST /v2/transfers/               201 {"_id", "uniqueID", "isS3", "filesRegistered"}; 400
//                                     without "uniqueID", "sender" or a "files" object; 409
//                                     when the transfer is registered already, with the error
//                                     and what the first answer carried (files held now)
//   POST /v2/transfers/registerFiles  200 {"filesRegistered": files held for the transfer};
//                                     404 for a transfer never registered
//   GET  /stand-in/registrations      {uniqueID: {"requests": registrations received for it,
//                                     "files": files held}}, for a test outside the process
// Files are held by their key, so a key sent twice counts once.
// Scripted answers of the stand-in still come first.
class TransferRegistrationRoutes {
public:
    TransferRegistrationRoutes() = default;
    TransferRegistrationRoutes(const TransferRegistrationRoutes&) = delete;
    TransferRegistrationRoutes& operator=(const TransferRegistrationRoutes&) = delete;

    void install(ServiceStandIn& standIn);

    // Forgets every transfer; answers "isS3" false again.
    void reset();
    void setS3(bool isS3);
    // The keys of the files held for a transfer (its uniqueID as sent).
    QSet<QString> registeredFiles(const QString& uniqueId) const;
    bool isRegistered(const QString& uniqueId) const;
    // How many registrations of the transfer were received (the first and every repeat).
    int registrationRequests(const QString& uniqueId) const;

private:
    void handleTransfer(const httplib::Request& request, httplib::Response& response);
    void handleFiles(const httplib::Request& request, httplib::Response& response);
    void handleCounts(httplib::Response& response) const;

    struct Held {
        QString id;
        bool isS3 = false;
        QSet<QString> files;
    };

    mutable std::mutex m_mutex;
    bool m_isS3 = false;
    QMap<QString, Held> m_transfers;
    QMap<QString, int> m_requests;
};
