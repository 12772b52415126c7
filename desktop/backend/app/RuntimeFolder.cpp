/*
 * Takes XDG_RUNTIME_DIR only if it names an existing directory; unset, empty or stale values fall
 * back.
 */
#include "app/RuntimeFolder.h"

#include <QDir>
#include <QFileInfo>

QString runtimeFolder()
{
    const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return QDir(folder).absolutePath();
    return QDir(QDir::tempPath()).absolutePath();
}
