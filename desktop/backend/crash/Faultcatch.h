#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <vector>

// The program's crash handler. On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) the
// crashing process itself writes a report (signal, fault address, the crashing thread's stack
// as unwound by libunwind, the module map) into a file opened ahead in the report folder, using
// only async-signal-safe calls on an alternate signal stack; then the signal's default action
// ends the process. Metadata is written beside the report whenever it changes, so nothing is
// formatted at crash time.
//
// Report folder layout: "<uuid>.crash" holds a finished report and "<uuid>.meta" its metadata
// (JSON); "<uuid>.pending" is the report file a running process holds open, renamed to ".crash"
// when it crashes and removed when it ends normally.
class Faultcatch {
public:
    // The handler program path is kept for the interface's sake: the handler runs in-process.
    Faultcatch(const QString& handler, const QString& folder, const QString& folder2);
    ~Faultcatch();
    Faultcatch(const Faultcatch&) = delete;
    Faultcatch& operator=(const Faultcatch&) = delete;

    void addMetaData(const QString& key, const QString& value);
    // Installs the signal handlers; false when the report file could not be prepared.
    bool startCrashHandler();

    int crashReportCount() const;
    std::vector<QString> getCrashReports() const;
    QString getUUId(const QString& report) const;
    QString getMetaData(const QString& report, const QString& key) const;
    void deleteCrashReport(const QString& report);
    // Crashes the program for real (a write through a null pointer).
    [[noreturn]] void simulateCrash();

    QString reportFolder() const { return m_folder; }

private:
    void writeMetaData();
    // Removes what processes that no longer run left half-done.
    void removeStalePending();

    QString m_folder;
    QString m_uuid;
    QList<QPair<QString, QString>> m_metaData;
    bool m_started = false;
};
