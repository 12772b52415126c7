#include "BuildInfo.h"

#include <QDebug>
#include <QString>

int main(int argc, char* argv[])
{
    // "--version" is answered before anything is set up: no instance check, no application object.
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("--version")) {
        qDebug() << QString::fromUtf8(BuildInfo::Version) << QString::fromUtf8(BuildInfo::ReleaseBranch);
        return 0;
    }
    return 0;
}
