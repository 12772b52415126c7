/*
 * Makes a certificate authority for tests and one server certificate signed by it, and writes both
 * with the server's key as PEM files into a folder. The helpers report failure as null, empty or
 * false, and generate turns that into an error text. The order matters: the authority must be
 * complete before it signs, because the server certificate copies its name and key identifier. The
 * authority's key is not written out and ends with the call, so nothing more can be signed with
 * it. Results from an earlier call stay in place when a later one fails.
 */
#include "TestCertificateAuthority.h"

#include <QDir>
#include <QHostAddress>
#include <QSaveFile>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>
#include <vector>

namespace {
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using Extensions = std::vector<std::pair<int, const char*>>;

// 30 days, counted from now; with the hour set back at the start a certificate spans 30 days and
// one hour.
const long validitySeconds = 30L * 24 * 3600;

KeyPtr newKey()
{
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Repeated runs issue certificates under the same issuer name, and issuer plus serial must tell
// them apart, hence 127 random bits rather than a fixed number.
bool setRandomSerial(X509* certificate)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7f; // serials are positive
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
    // X509_get_serialNumber returns the certificate's own field, so the conversion writes straight
    // into it.
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
}

// The context supplies what some values are computed from: "hash" reads the public key of
// certificate, "keyid" the key identifier of issuer. Both must be set before this call.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A self-signed certificate when issuer is null.
CertificatePtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                               const Extensions& extensions)
{
    CertificatePtr certificate(X509_new(), X509_free);
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert, 2) != 1 || !setRandomSerial(cert))
        return CertificatePtr(nullptr, X509_free);
    // An hour back, so that clocks that differ a little still accept it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), validitySeconds);
    // Must come before the extensions, since "hash" is computed from this key.
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Halvoren test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // The name is copied, so for a self-signed certificate this has to follow both subject
    // entries.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    for (const auto& extension : extensions) {
        if (!addExtension(cert, issuer ? issuer : cert, extension.first, extension.second))
            return CertificatePtr(nullptr, X509_free);
    }
    // Signed last, because the signature covers all the fields above. X509_sign returns the
    // signature's length, so success is any positive number.
    if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0)
        return CertificatePtr(nullptr, X509_free);
    return certificate;
}

// write must return 1 on success, as the PEM_write_bio functions do; otherwise the result is
// empty.
template <typename Writer>
QByteArray toPem(Writer write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1)
        return QByteArray();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the bytes, which belong to the BIO and go with it on return.
    return QByteArray(data, static_cast<int>(size));
}

QByteArray certificatePem(X509* certificate)
{
    return toPem([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

QByteArray keyPem(EVP_PKEY* key)
{
    return toPem([key](BIO* bio) {
        // No cipher is given, so the key is stored unencrypted and a server can load it without a
        // passphrase.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// Empty content counts as a failure, so a PEM conversion that went wrong also ends up here.
bool writeFile(const QString& path, const QByteArray& content, bool secret)
{
    QSaveFile file(path);
    if (content.isEmpty() || !file.open(QIODevice::WriteOnly))
        return false;
    // Narrowed before the key's bytes are written, not afterwards.
    if (secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(content) == content.size() && file.commit();
}
} // namespace

bool TestCertificateAuthority::generate(const QString& folder, const QStringList& serverNames)
{
    m_error.clear();
    const KeyPtr caKey = newKey();
    const KeyPtr serverKey = newKey();
    if (!caKey || !serverKey) {
        m_error = QStringLiteral("TestCertificateAuthority::generate could not make the keys");
        return false;
    }
    // The key identifier is needed here, as "keyid:always" in the server certificate fails when
    // its issuer has none.
    const CertificatePtr ca = makeCertificate(caKey.get(), "Halvoren Test CA", nullptr, caKey.get(),
                                              {{NID_basic_constraints, "critical,CA:TRUE"},
                                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                               {NID_subject_key_identifier, "hash"}});
    if (!ca) {
        m_error = QStringLiteral("TestCertificateAuthority::generate could not make the CA certificate");
        return false;
    }
    QByteArray commonName = "localhost";
    QByteArray altNames = "DNS:localhost,IP:127.0.0.1";
    if (!serverNames.isEmpty()) {
        commonName = serverNames.first().toUtf8();
        QStringList names;
        for (const QString& name : serverNames)
            names << (QHostAddress(name).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + name;
        altNames = names.join(QLatin1Char(',')).toUtf8();
    }
    // The extension list holds bare pointers, so altNames must stay unchanged until this call
    // returns.
    const CertificatePtr server = makeCertificate(serverKey.get(), commonName.constData(), ca.get(), caKey.get(),
                                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature"},
                                                   {NID_ext_key_usage, "serverAuth"},
                                                   {NID_subject_alt_name, altNames.constData()},
                                                   {NID_subject_key_identifier, "hash"},
                                                   {NID_authority_key_identifier, "keyid:always"}});
    if (!server) {
        m_error = QStringLiteral("TestCertificateAuthority::generate could not make the server certificate");
        return false;
    }

    const QDir dir(folder);
    const QByteArray caPem = certificatePem(ca.get());
    const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
    const QString serverPath = dir.filePath(QStringLiteral("server.pem"));
    const QString keyPath = dir.filePath(QStringLiteral("server-key.pem"));
    // Stops at the first failure, so files written before it remain in the folder.
    if (caPem.isEmpty() || !writeFile(caPath, caPem, false)
        || !writeFile(serverPath, certificatePem(server.get()), false)
        || !writeFile(keyPath, keyPem(serverKey.get()), true)) {
        m_error = QStringLiteral("TestCertificateAuthority::generate could not write the files into ") + folder;
        return false;
    }
    // Set only after all three files are stored, so the paths and the PEM text belong to the same
    // run.
    m_caCertificatePem = caPem;
    m_caCertificatePath = caPath;
    m_serverCertificatePath = serverPath;
    m_serverKeyPath = keyPath;
    return true;
}
