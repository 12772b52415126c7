#pragma once

#include "../../../src/Xhr/TransferStandIn.h"
#include "MiddleTierRoutes.h"
#include "ProsodyServer.h"
#include "SignInRoutes.h"
#include "TestCertificateAuthority.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The hosted service as the browser tests' programs see it: the stand-in of the middle tier with
// storage and S3, and a prosody whose certificate only this test process (and the programs it
// starts) trusts, with a user directory of its accounts. Users are added with their password; their messaging password is a token the
// middle tier hands out at sign-in.
class BrowserStand {
public:
    BrowserStand();
    ~BrowserStand();
    BrowserStand(const BrowserStand&) = delete;
    BrowserStand& operator=(const BrowserStand&) = delete;

    // Empty when the machine has what the tests need, else why not.
    static QString missing();

    bool start();
    void stop();
    bool addUser(const QString& login, const QString& password);
    // The same with the messaging server's account named as given (the user part of its Jabber
    // ID, escapes included), for an address whose mapping is itself under test.
    bool addUser(const QString& login, const QString& password, const QString& messagingAccount);
    // The token the middle tier hands the user at sign-in: the messaging password.
    static QByteArray tokenOf(const QString& login);
    // Each of two users has the other in the roster, as after an accepted invitation. Call it
    // before either user's program signs in.
    bool makeContacts(const QString& loginA, const QString& nameA, const QString& loginB, const QString& nameB);
    // The Jabber IDs in the user's roster as the messaging server keeps it (empty when it keeps none).
    QStringList rosterOf(const QString& login) const;
    // The authority of the messaging server's certificate (for a client of another kind).
    QString caCertificatePath() const { return m_authority.caCertificatePath(); }
    // The program's developer environment file: the stand-in as its middle tier, with a storage
    // bucket for uploads.
    QByteArray engineConfig() const;

    TransferStandIn& service() { return m_service; }
    MiddleTierRoutes& routes() { return m_routes; }
    SignInRoutes& signIns() { return m_signIns; }
    ProsodyServer& prosody() { return m_prosody; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& error);

    TestCertificateAuthority m_authority;
    QTemporaryDir m_certificates;
    QTemporaryDir m_serviceFolder;
    ProsodyServer m_prosody;
    TransferStandIn m_service;
    MiddleTierRoutes m_routes;
    SignInRoutes m_signIns;
    bool m_started = false;
    QString m_error;
};
