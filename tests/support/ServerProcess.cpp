#include "ServerProcess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

ServerProcess::ServerProcess(QObject* parent)
    : QProcess(parent)
    , m_parent(::getpid())
{
}

void ServerProcess::setupChildProcess()
{
    // Runs in the child between fork and exec. A test that died before this line has already
    // handed the child to another parent: it ends at once instead.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != m_parent)
        ::_exit(1);
}
