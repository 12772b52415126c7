#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class Unpacker;
class shipworks;

// The shell's side of software update while a user is signed in: a check 1000 ms after the
// sign-in and then every four hours, the offer of a package the engine downloaded and verified
// (the update window when a window of the program is in front, else a tray balloon and the
// tray entry), and on acceptance the unpacking and the start of the package's installer before
// the program quits. The application object wires its signals to the page, the "ui" object and
// its own exit.
class SoftwareUpdate : public QObject {
    Q_OBJECT
public:
    using VersionList = QList<int>;

    static const int firstCheckMs = 1000;
    static const int checkIntervalMs = 14400000;
    static const int downloadWatchMs = 1000;

    SoftwareUpdate(shipworks* engine, QObject* parent);

    // The signed-in user's sign-in source's restrictions; "update" among them stops the checks.
    void setRestrictions(std::function<QStringList()> restrictions) { m_restrictions = std::move(restrictions); }
    // Whether a window of the program is in front; the default asks the application.
    void setWindowInFront(std::function<bool()> inFront) { m_windowInFront = std::move(inFront); }
    // The running program's version (the build's unless a test says otherwise).
    void setCurrentVersion(const QString& version) { m_currentVersion = version; }

    void signedIn();
    void signedOut();

    bool isNotified() const { return m_notified; }
    QString updateFile() const { return m_updateFile; }
    bool warn() const { return m_warn; }
    const QTimer& updateTimer() const { return m_timer; }

    QString releaseNotesUrl() const;
    // The folder the package is unpacked into: "Update" inside a folder of the user's own
    // (mode 0700) in the temporary-files folder; empty when no such folder can be had.
    static QString unpackFolder();

    static QString versionFromUpdateFileName(const QString& path);
    static VersionList splitVersion(const QString& version);
    static bool versionLess(const VersionList& a, const VersionList& b);
    static bool versionGreater(const VersionList& a, const VersionList& b);

public slots:
    void softwareUpdateJob();
    void checkSoftwareUpdateReply(int status, const QVariantMap& data);
    void softwareUpdateReady(const QString& updateFilepath);
    void actionWithSoftwareUpdate(bool isAccepted);
    void unpackUpdate(const QString& path);
    void removeOldUpdateFiles(const QString& path);
    void onUnpackFinished();
    // A click on the update balloon shows the update window; warnForced when the balloon warned.
    void notificationClicked(bool warnForced);

signals:
    // For the page: a package is ready (with its version), or the check found none or failed.
    void updateReady(bool isSuccess, const QString& version);
    // For the "ui" object: prepare the update window, and show it now or only reveal the tray entry.
    void offerUpdate(const QString& releaseNotesUrl, const QString& newVersion, bool warnTransferList, bool showNow);
    // The tray's entry "New Update Available" should be visible (an update was put off).
    void updateEntryWanted();
    // A tray balloon whose click comes back with the key.
    void alertRequested(const QString& title, const QString& text, const QString& actionTitle, const QString& key);
    // The update could not be prepared; the text says why, for the user.
    void updateFailed(const QString& message);
    // The installer runs: the program should quit.
    void quitRequested();
    // The engine's package download began or ended (the page shows that one runs).
    void downloadRunningChanged();

private:
    bool windowInFront() const;
    void watchDownload();

    shipworks* m_engine;
    std::function<QStringList()> m_restrictions;
    std::function<bool()> m_windowInFront;
    QString m_currentVersion;
    QTimer m_timer;
    // The engine tells a download's end only when it brought a package: the rest is seen here.
    QTimer m_downloadWatch;
    bool m_notified = false;
    QString m_updateFile;
    bool m_warn = false;
    Unpacker* m_unpacker = nullptr;
};
