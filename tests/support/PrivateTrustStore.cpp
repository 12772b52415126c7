#include "PrivateTrustStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {
bool entered = false;
QByteArray originalBundle;
bool originalRead = false;
std::unique_ptr<QTemporaryFile> bundleFile;

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}
} // namespace

QString PrivateTrustStore::systemBundlePath()
{
    return QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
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

bool PrivateTrustStore::trust(const QList<QByteArray>& authorityPems, QString* error)
{
    if (!entered)
        return fail(error, QStringLiteral("PrivateTrustStore: no private mount namespace (not root, or entered too late)"));
    const QString target = systemBundlePath();
    if (!originalRead) {
        QFile system(target);
        if (!system.open(QIODevice::ReadOnly))
            return fail(error, QStringLiteral("PrivateTrustStore: cannot read ") + target);
        originalBundle = system.readAll();
        originalRead = true;
    }
    auto file = std::make_unique<QTemporaryFile>(QDir::temp().filePath(QStringLiteral("hv-trust-XXXXXX.crt")));
    if (!file->open())
        return fail(error, QStringLiteral("PrivateTrustStore: cannot write the bundle"));
    QByteArray bundle = originalBundle;
    if (!bundle.endsWith('\n'))
        bundle += '\n';
    for (const QByteArray& pem : authorityPems)
        bundle += pem + (pem.endsWith('\n') ? "" : "\n");
    if (file->write(bundle) != bundle.size() || !file->flush())
        return fail(error, QStringLiteral("PrivateTrustStore: cannot write the bundle"));
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                         | QFileDevice::ReadOther);
    const QByteArray source = QFile::encodeName(file->fileName());
    const QByteArray dest = QFile::encodeName(target);
    if (::mount(source.constData(), dest.constData(), nullptr, MS_BIND, nullptr) != 0)
        return fail(error, QStringLiteral("PrivateTrustStore: bind mount failed: ") + QString::fromLocal8Bit(std::strerror(errno)));
    bundleFile = std::move(file);
    return true;
}
