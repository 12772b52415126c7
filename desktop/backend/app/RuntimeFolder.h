#pragma once

#include <QString>

// Where the program keeps what only this user's running processes need to find: the
// single-instance lock and socket and the running-program locks. $XDG_RUNTIME_DIR is private to
// the user; without it the temporary folder serves.
QString runtimeFolder();
