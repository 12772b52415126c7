#pragma once

#include "utils/shipworks_global.h"

#include <QString>

// The process's log: installs the Qt message handler that writes every message's text to a
// rolling file under the data folder, and keeps a second rolling file for throughput lines.
// Logging can be switched on and off at run time, also while other threads log.
class SHIPWORKS_EXPORT Logger {
public:
    // Becomes the instance and installs the handler. The mirror to the standard error stream is
    // on when the developer settings ask for it or any argument after the program is "--stdout".
    Logger(const QString& dataPath, int argc, char** argv);
    ~Logger();

    // The process-wide state is one: a copy would switch it off twice.
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static Logger* instance();

    void set(bool on);
    bool isOn() const;

    QString logsLocation() const;
    // File names without a folder (join them with logsLocation()); empty while logging is off.
    QString currentLogName() const;
    QString prevLogName() const;
    QString performanceLogName() const;
    QString prevPerformanceLogName() const;

    // Writes one comma-separated throughput line to the performance log; nothing while off.
    static void logPerformance(const QString& line);

private:
    QString m_dataPath;
};
