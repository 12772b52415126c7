#pragma once

#include <QString>

// The "env" text of the "Config.cfg" at path: the environment configuration the user selected.
// "live" when the file is missing, unreadable, malformed or names none.
QString readConfigurationName(const QString& path);
