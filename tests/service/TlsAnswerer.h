#pragma once

#include <QByteArrayList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

// An HTTPS server on 127.0.0.1 for the given host names, with a certificate of its own throw-away
// authority: answers every request with a fixed status and an empty body, or holds it.
class TlsAnswerer : public QTcpServer {
public:
    bool start(const QStringList& hostNames, quint16 port);
    QString errorText() const { return m_error; }
    QByteArray authorityPem() const { return m_authorityPem; }

    void setStatus(int status) { m_status = status; }
    // Held requests get no answer.
    void setHolding(bool holding) { m_holding = holding; }
    QByteArrayList requestLines() const { return m_requestLines; }
    void clear() { m_requestLines.clear(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QTemporaryDir m_folder;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QByteArray m_authorityPem;
    QString m_error;
    int m_status = 200;
    bool m_holding = false;
    QByteArrayList m_requestLines;
};
