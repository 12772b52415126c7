#include "instance/NamedMutex.h"

#include "app/RuntimeFolder.h"

#include <QDebug>

#include <sys/file.h>

NamedMutex::NamedMutex(const QString& name)
    : m_file(pathFor(name))
{
    if (!m_file.open(QIODevice::ReadWrite)) {
        qWarning().noquote() << "NamedMutex: could not open" << m_file.fileName() << m_file.errorString();
        return;
    }
    m_file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    m_held = ::flock(m_file.handle(), LOCK_SH | LOCK_NB) == 0;
    if (!m_held)
        qWarning().noquote() << "NamedMutex: could not lock" << m_file.fileName();
}

NamedMutex::~NamedMutex()
{
    // Closing the file releases the lock; the file stays for the next process.
    if (m_held)
        ::flock(m_file.handle(), LOCK_UN);
}

bool NamedMutex::isHeld(const QString& name)
{
    QFile file(pathFor(name));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    if (::flock(file.handle(), LOCK_EX | LOCK_NB) != 0)
        return true;
    ::flock(file.handle(), LOCK_UN);
    return false;
}

QString NamedMutex::pathFor(const QString& name)
{
    // "Global\" names are Windows' namespace prefix; a file name takes no backslash.
    QString fileName = name;
    fileName.replace(QLatin1Char('\\'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('-'));
    return runtimeFolder() + QLatin1Char('/') + fileName + QStringLiteral(".lock");
}
