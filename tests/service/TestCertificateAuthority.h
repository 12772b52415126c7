#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A throw-away certificate authority for the stand-in: a CA and a server certificate for
// "localhost" (DNS:localhost, IP:127.0.0.1) signed by it, made fresh at run time so that no key
// is ever checked in. Only the certificates and the server key are written; the CA key stays
// in memory and is gone with the process.
class TestCertificateAuthority {
public:
    // Writes "ca.pem", "server.pem" and "server-key.pem" into the folder. The server certificate
    // names "localhost" and 127.0.0.1, or the given names (the first also as common name); a name
    // that is an address is named as one.
    bool generate(const QString& folder, const QStringList& serverNames = QStringList());

    QString errorString() const { return m_error; }
    QString caCertificatePath() const { return m_caCertificatePath; }
    QString serverCertificatePath() const { return m_serverCertificatePath; }
    QString serverKeyPath() const { return m_serverKeyPath; }
    QByteArray caCertificatePem() const { return m_caCertificatePem; }

private:
    QString m_error;
    QString m_caCertificatePath;
    QString m_serverCertificatePath;
    QString m_serverKeyPath;
    QByteArray m_caCertificatePem;
};
