/*
 * Runs the update cycle from the timed check to the start of the installer. A check's reply makes
 * the engine download a package, softwareUpdateReady() offers it, and actionWithSoftwareUpdate()
 * either unpacks it or puts it off. One single-shot timer drives the cycle, so a step that should
 * lead to another check must start it again. The m_notified flag marks an offer that was put off
 * or made without a window in front; the next timer run then repeats that offer instead of asking
 * for a new check.
 */
#include "update/SoftwareUpdate.h"

#include "BuildInfo.h"
#include "Networking/MTServices/CheckUpdateRequest.h"
#include "update/Unpacker.h"
#include "update/UpdatePackageReader.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "utils/StandardFolders.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegExp>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Updates that cross this version bring the transfer list warning; see softwareUpdateReady().
const QString transferListThreshold = QStringLiteral("4.0.21");
} // namespace

SoftwareUpdate::SoftwareUpdate(shipworks* engine, QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_currentVersion(QString::fromUtf8(BuildInfo::Version))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SoftwareUpdate::softwareUpdateJob);
    m_downloadWatch.setInterval(downloadWatchMs);
    connect(&m_downloadWatch, &QTimer::timeout, this, &SoftwareUpdate::watchDownload);
}

void SoftwareUpdate::signedIn()
{
    m_timer.start(firstCheckMs);
}

void SoftwareUpdate::signedOut()
{
    m_timer.stop();
    // The next sign-in then begins with a real check, not with a repeat of the old offer. The
    // package path is kept.
    m_notified = false;
}

bool SoftwareUpdate::windowInFront() const
{
    if (m_windowInFront)
        return m_windowInFront();
    const QWidget* active = QApplication::activeWindow();
    return active && active->isVisible();
}

void SoftwareUpdate::softwareUpdateJob()
{
    const QStringList restrictions = m_restrictions ? m_restrictions() : QStringList();
    // Returns without starting the timer again, so the checks stay off until the next signedIn().
    if (restrictions.contains(QStringLiteral("update")))
        return;
    if (m_notified) {
        // Cleared before the repeat: softwareUpdateReady() returns early while the flag is set and
        // the package is not newer than the running version.
        m_notified = false;
        softwareUpdateReady(m_updateFile);
        return;
    }
    if (!m_engine)
        return;
    CheckUpdateRequest* request = m_engine->createCheckUpdateRequest();
    connect(request, QOverload<int, QVariantMap>::of(&CheckUpdateRequest::finished), this,
            &SoftwareUpdate::checkSoftwareUpdateReply);
    request->start();
}

void SoftwareUpdate::checkSoftwareUpdateReply(int status, const QVariantMap& data)
{
    if (status == 202) {
        // This branch emits no updateReady. The outcome of the download reaches the page later,
        // through softwareUpdateReady().
        m_engine->downloadSoftwareUpdate(data);
        // The active watch also stands for "a running download was announced", so a second reply
        // during one download does not announce it twice.
        if (m_engine->isSoftwareUpdateDownloadRunning() && !m_downloadWatch.isActive()) {
            m_downloadWatch.start();
            emit downloadRunningChanged();
        }
    } else if (status == 304)
        emit updateReady(false, QStringLiteral("no updates"));
    else
        emit updateReady(false, QStringLiteral("error"));
    // Started again whatever the status was, so a failed check is also followed by another one.
    m_timer.start(checkIntervalMs);
}

void SoftwareUpdate::watchDownload()
{
    if (m_engine && m_engine->isSoftwareUpdateDownloadRunning())
        return;
    m_downloadWatch.stop();
    emit downloadRunningChanged();
}

void SoftwareUpdate::softwareUpdateReady(const QString& updateFilepath)
{
    // Reports the end of the download now and not at the next tick, up to 1000 ms later. If the
    // engine still reports a download, the watch goes on.
    if (m_downloadWatch.isActive())
        watchDownload();
    const QString version = versionFromUpdateFileName(updateFilepath);
    emit updateReady(true, version);
    const VersionList current = splitVersion(m_currentVersion);
    const VersionList offered = splitVersion(version);
    const VersionList threshold = splitVersion(transferListThreshold);
    if (m_notified && !versionLess(current, offered))
        return;
    // Both comparisons are strict. From 4.0.20 to 4.0.22 warns; from 4.0.20 to 4.0.21 does not,
    // nor does any update starting at 4.0.21.
    m_warn = versionGreater(offered, threshold) && versionLess(current, threshold);
    // Must be set before the offers below, because releaseNotesUrl() takes the version from this
    // path.
    m_updateFile = updateFilepath;

    if (!windowInFront()) {
        emit alertRequested(QCoreApplication::applicationName(),
                            tr("A new update is available. %1").arg(versionFromUpdateFileName(m_updateFile)),
                            tr("Update"),
                            m_warn ? QStringLiteral("warnAboutDBAndUpdate") : QStringLiteral("update"));
        m_notified = true;
        m_timer.start(checkIntervalMs);
        emit offerUpdate(releaseNotesUrl(), version, m_warn, false);
        emit updateEntryWanted();
        return;
    }
    emit offerUpdate(releaseNotesUrl(), version, m_warn, true);
}

QString SoftwareUpdate::releaseNotesUrl() const
{
    const QString prefix = m_engine && m_engine->env() ? m_engine->env()->releaseNotesUrl() : QString();
    // Nothing is put between the two parts, so the prefix must bring its own closing slash. Both
    // are filled in by one arg() call, which leaves percent escapes in the prefix alone; chained
    // calls could take them for place markers.
    return QStringLiteral("%1%2.html").arg(prefix, versionFromUpdateFileName(m_updateFile));
}

void SoftwareUpdate::actionWithSoftwareUpdate(bool isAccepted)
{
    if (isAccepted) {
        unpackUpdate(m_updateFile);
        return;
    }
    // Makes the next timer run, four hours on, offer the same package again.
    m_notified = true;
    m_timer.start(checkIntervalMs);
    emit updateEntryWanted();
}

void SoftwareUpdate::notificationClicked(bool warnForced)
{
    if (m_updateFile.isEmpty())
        return;
    // Either source is enough for the warning: the state kept here or the key of the clicked
    // balloon.
    emit offerUpdate(releaseNotesUrl(), versionFromUpdateFileName(m_updateFile), m_warn || warnForced, true);
}

QString SoftwareUpdate::unpackFolder()
{
    const QString temp = FindSpecialFolder(TempFolder);
    if (temp.isEmpty())
        return QString();
    // A shared temporary folder must not let another user plant files or links in our way.
    const QString own = temp + QStringLiteral("/Halvoren-") + QString::number(getuid());
    const QByteArray ownPath = QFile::encodeName(own);
    if (::mkdir(ownPath.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // An entry that already existed passed the mkdir above, so it is examined here. lstat looks at
    // a link itself and not at its target, so a link fails the directory test.
    struct stat status;
    if (::lstat(ownPath.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid())
        return QString();
    // Any right for group or others is taken away: 0755 & 077 leaves 055, so the mode is set to
    // 0700.
    if ((status.st_mode & 077) != 0 && ::chmod(ownPath.constData(), 0700) != 0)
        return QString();
    return own + QStringLiteral("/Update");
}

void SoftwareUpdate::unpackUpdate(const QString& path)
{
    qInfo().noquote() << "DesktopApplication::unpackUpdate invoked for update at" << path;
    // m_unpacker doubles as the busy flag; onUnpackFinished() clears it.
    if (m_unpacker)
        return; // an unpack already runs
    removeOldUpdateFiles(path);
    const QString destination = unpackFolder();
    if (destination.isEmpty()) {
        qWarning() << "SoftwareUpdate::unpackUpdate: no private folder for the update in" << FindSpecialFolder(TempFolder);
        emit updateFailed(tr("The update could not be installed: no private folder for it in the temporary folder."));
        return;
    }
    // The folder has to be empty because Unpacker creates new files only and would fail on a
    // leftover of the same name.
    QDir(destination).removeRecursively();
    if (!QDir().mkpath(destination)
        || !QFile::setPermissions(destination, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        emit updateFailed(tr("The update could not be installed: %1 cannot be created.").arg(destination));
        return;
    }
    m_unpacker = new Unpacker(this);
    connect(m_unpacker, &Unpacker::finished, this, &SoftwareUpdate::onUnpackFinished);
    m_unpacker->unpack(path, destination);
}

void SoftwareUpdate::removeOldUpdateFiles(const QString& path)
{
    const QFileInfo package(path);
    QDir folder = package.absoluteDir();
    const QStringList older = folder.entryList(
        {QStringLiteral("AutoUpdate_*.upk"), QStringLiteral("Halvoren_*.exe"), QStringLiteral("Halvoren_*.dmg")},
        QDir::Files);
    for (const QString& name : older) {
        // The package itself can match the patterns, so it is spared by name.
        if (name != package.fileName())
            folder.remove(name);
    }
}

void SoftwareUpdate::onUnpackFinished()
{
    qInfo() << "DesktopApplication::onUnpackFinished: invoked";
    Unpacker* unpacker = m_unpacker;
    // Cleared first, so that a later attempt can start even when this one failed.
    m_unpacker = nullptr;
    if (!unpacker)
        return;
    // Deleted later because this slot runs from the unpacker's own signal and still reads its
    // result below.
    unpacker->deleteLater();
    if (!unpacker->succeeded()) {
        // Nothing is started from a package that was refused or damaged.
        emit updateFailed(tr("The update could not be installed: %1").arg(unpacker->errorString()));
        m_timer.start(checkIntervalMs);
        return;
    }
    const QDir folder(unpackFolder());
    const QString installer = folder.filePath(UpdatePackageReader::installerName);
    QStringList arguments;
    // The Executable filter relies on Unpacker::writeFile(), which gives the setup program its
    // execute right.
    const QFileInfoList setups
        = folder.entryInfoList({QStringLiteral("Halvoren*.exe")}, QDir::Files | QDir::Executable);
    if (setups.size() == 1) {
        // The bare file name is enough, as the installer is started with this folder as its
        // working directory. The order is setup file, release notes, running version, new version.
        arguments << setups.first().fileName() << releaseNotesUrl() << m_currentVersion
                  << versionFromUpdateFileName(m_updateFile);
    } else {
        qWarning() << "Can't find setup file";
    }
    if (!QProcess::startDetached(installer, arguments, folder.absolutePath())) {
        qWarning().noquote() << "SoftwareUpdate::onUnpackFinished: the installer cannot be started:" << installer;
        emit updateFailed(tr("The update could not be installed: its installer cannot be started."));
        m_timer.start(checkIntervalMs);
        return;
    }
    // Reached only once the installer has started; after a failure the program keeps running.
    emit quitRequested();
}

QString SoftwareUpdate::versionFromUpdateFileName(const QString& path)
{
    QRegExp pattern(QStringLiteral("^.*(\\d*[\\d\\.]*\\d*)(_debug)?(\\(\\d*\\))?\\.([a-zA-Z]+)$"), Qt::CaseSensitive);
    if (!pattern.exactMatch(path))
        return QString();
    const QString extension = pattern.cap(4);
    // The comparison is case-sensitive, and a file with another ending, such as "dmg", yields an
    // empty version.
    if (extension != QLatin1String("upk") && extension != QLatin1String("exe"))
        return QString();
    return pattern.cap(1);
}

// Splits "4.0.21" into 4, 0, 21. One part that is no number, as in "4.x" or "4..1", makes the
// whole list empty, and so does an empty text.
SoftwareUpdate::VersionList SoftwareUpdate::splitVersion(const QString& version)
{
    VersionList list;
    for (const QString& part : version.split(QLatin1Char('.'))) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!ok)
            return VersionList();
        list << value;
    }
    return list;
}

// Compares part by part as numbers, so 4.0.9 is less than 4.0.21. If all shared parts are equal
// the shorter list is less: 4.0 comes before 4.0.0, and an empty list before any other.
bool SoftwareUpdate::versionLess(const VersionList& a, const VersionList& b)
{
    const int shorter = qMin(a.size(), b.size());
    for (int i = 0; i < shorter; ++i) {
        if (a[i] > b[i])
            return false;
        if (a[i] < b[i])
            return true;
    }
    return a.size() < b.size();
}

// The mirror of versionLess(), not its negation: for equal lists both return false.
bool SoftwareUpdate::versionGreater(const VersionList& a, const VersionList& b)
{
    const int shorter = qMin(a.size(), b.size());
    for (int i = 0; i < shorter; ++i) {
        if (a[i] < b[i])
            return false;
        if (a[i] > b[i])
            return true;
    }
    return a.size() > b.size();
}
