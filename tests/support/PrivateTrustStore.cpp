/*
 * Builds a copy of the system certificate folder with extra authorities in it and bind-mounts it
 * over the original, inside a mount namespace of this process. The namespace must be entered
 * before authorities can be trusted. An untouched copy of the machine's folder is taken once and
 * serves as the base of each later build, so authorities from one call do not carry over into the
 * next. Both temporary folders are held in file-level pointers, because the mount shows the
 * folder's own files and would lose them if it were deleted.
 */
#include "PrivateTrustStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {
bool entered = false;
// The machine's certificate folder as it was, and the copy with the extra authorities that is
// mounted over it.
std::unique_ptr<QTemporaryDir> systemCopy;
std::unique_ptr<QTemporaryDir> trustedFolder;

bool copyFolder(const QString& from, const QString& to)
{
    QProcess copy;
    // The trailing "/." copies the content of the folder, hidden files included, into the existing
    // target; -a keeps symbolic links as links.
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), to});
    return copy.waitForFinished(30000) && copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

// The name under which OpenSSL looks an authority up: the hash of its subject.
QString subjectHash(const QByteArray& pem)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout")});
    openssl.write(pem);
    // Closing the input tells openssl that the certificate is complete; it would otherwise wait
    // for more.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return QString();
    return QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}
} // namespace

QString PrivateTrustStore::systemFolder()
{
    return QStringLiteral("/etc/ssl/certs");
}

QString PrivateTrustStore::systemBundlePath()
{
    return systemFolder() + QStringLiteral("/ca-certificates.crt");
}

bool PrivateTrustStore::enter()
{
    if (entered)
        return true;
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // Mounts made here must not propagate back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    entered = true;
    return true;
}

// Works on a new folder throughout and mounts it as the last step, so a failure on the way leaves
// the store as the previous call made it.
bool PrivateTrustStore::trust(const QList<QByteArray>& authorityPems, QString* error)
{
    if (!entered)
        return fail(error, QStringLiteral("PrivateTrustStore: no private mount namespace (not root, or entered too late)"));
    const QString target = systemFolder();
    if (!systemCopy) {
        // Taken before the first mount hides the machine's folder.
        auto copy = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("hv-trust-system-XXXXXX")));
        if (!copy->isValid() || !copyFolder(target, copy->path()))
            return fail(error, QStringLiteral("PrivateTrustStore: cannot copy ") + target);
        // Set only after a complete copy; after a failure the next call tries again.
        systemCopy = std::move(copy);
    }
    auto folder = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("hv-trust-XXXXXX")));
    if (!folder->isValid() || !copyFolder(systemCopy->path(), folder->path()))
        return fail(error, QStringLiteral("PrivateTrustStore: cannot write the certificates"));
    QFile system(systemCopy->filePath(QStringLiteral("ca-certificates.crt")));
    if (!system.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("PrivateTrustStore: cannot read ") + systemBundlePath());
    QByteArray bundle = system.readAll();
    // A PEM header must start on a line of its own, so the bundle and each certificate are made to
    // end with a newline.
    if (!bundle.endsWith('\n'))
        bundle += '\n';
    for (const QByteArray& pem : authorityPems) {
        bundle += pem + (pem.endsWith('\n') ? "" : "\n");
        // Qt looks an issuer up by the hash of its name, not in the bundle.
        const QString hash = subjectHash(pem);
        if (hash.isEmpty())
            return fail(error, QStringLiteral("PrivateTrustStore: cannot read an authority's name"));
        // OpenSSL tells authorities with the same hash apart by a number counted up from 0. If
        // 1a2b3c4d.0 exists, the new one becomes 1a2b3c4d.1; existing files are not overwritten.
        int n = 0;
        while (QFile::exists(folder->filePath(hash + QStringLiteral(".%1").arg(n))))
            ++n;
        if (!writeFile(folder->filePath(hash + QStringLiteral(".%1").arg(n)), pem))
            return fail(error, QStringLiteral("PrivateTrustStore: cannot write the certificates"));
    }
    if (!writeFile(folder->filePath(QStringLiteral("ca-certificates.crt")), bundle))
        return fail(error, QStringLiteral("PrivateTrustStore: cannot write the bundle"));
    // QTemporaryDir creates its folder for the owner alone. The system folder is readable by
    // everyone, and processes under other users need the same here.
    QFile::setPermissions(folder->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QByteArray source = QFile::encodeName(folder->path());
    const QByteArray dest = QFile::encodeName(target);
    if (::mount(source.constData(), dest.constData(), nullptr, MS_BIND, nullptr) != 0)
        return fail(error, QStringLiteral("PrivateTrustStore: bind mount failed: ") + QString::fromLocal8Bit(std::strerror(errno)));
    // Deletes the folder of the previous call, which is possible only now that the new mount
    // covers it.
    trustedFolder = std::move(folder);
    return true;
}
