#pragma once

#include "utils/shipworks_global.h"

#include <QJsonObject>
#include <QString>

// Developer and support switches of the process: mirroring the log to the standard error
// stream, logging on at start, the page's context menu and script debugging. Initialised first
// thing at start-up, before any other thread exists; read-only afterwards.
class SHIPWORKS_EXPORT ExternalEnvironment {
public:
    // Creates the data folder on the first run (moving the files of earlier versions' folders
    // into it) and reads configPath, then the data folder's "Config.cfg" over it. Running it
    // again starts over from all switches off, which is what tests rely on.
    static void init(const QString& configPath, const QString& dataFolder);
    static ExternalEnvironment& get();

    void setEnvironment(const QJsonObject& object);

    bool useStdOut() const { return m_useStdOut; }
    bool isLoggerEnabled() const { return m_loggerEnabled; }
    bool isContextEnabled() const { return m_contextEnabled; }
    bool isJsDebugEnabled() const { return m_jsDebugEnabled; }

private:
    ExternalEnvironment() = default;

    void loadConfiguration(const QString& path);
    static void migrate(const QString& earlierFolder, const QString& dataFolder);

    bool m_useStdOut = false;
    bool m_loggerEnabled = false;
    bool m_contextEnabled = false;
    bool m_jsDebugEnabled = false;
};
