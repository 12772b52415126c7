/*
 * Serves HTTPS on loopback with a certificate made at start, and notes the first line of each
 * request. start() has the authority write its files, loads certificate and key into members and
 * only then listens, because incomingConnection() hands both to every new socket. Each connection
 * keeps its received bytes and its answered mark as properties of its own socket, so connections
 * do not mix.
 */
#include "TlsAnswerer.h"

#include "TestCertificateAuthority.h"

#include <QFile>
#include <QSslSocket>

namespace {
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

bool TlsAnswerer::start(const QStringList& hostNames, quint16 port)
{
    TestCertificateAuthority authority;
    if (!authority.generate(m_folder.path(), hostNames)) {
        m_error = authority.errorString();
        return false;
    }
    m_authorityPem = authority.caCertificatePem();
    m_certificate = QSslCertificate(readAll(authority.serverCertificatePath()));
    // QSslKey does not detect the algorithm: a PEM key of another kind than the one named here
    // gives a null key.
    m_key = QSslKey(readAll(authority.serverKeyPath()), QSsl::Ec);
    if (!listen(QHostAddress::LocalHost, port)) {
        m_error = errorString();
        return false;
    }
    return true;
}

void TlsAnswerer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        const QByteArray received = socket->property("received").toByteArray() + socket->readAll();
        socket->setProperty("received", received);
        const int headerEnd = received.indexOf("\r\n\r\n");
        if (headerEnd < 0 || socket->property("answered").toBool())
            return;
        // Set before the holding check, so a held request is recorded once as well and later bytes
        // add no second line.
        socket->setProperty("answered", true);
        m_requestLines << received.left(received.indexOf("\r\n"));
        if (m_holding)
            return;
        socket->write("HTTP/1.1 " + QByteArray::number(m_status)
                      + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    });
    socket->startServerEncryption();
}
