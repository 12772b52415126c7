#pragma once

#include "Networking/DataPath/TransferAction.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

// Runs one transfer action to its end in this process's event loop and prints "ok SECONDS" or
// "failed CODE TEXT" for a bench script; the exit code is 0 on success.
inline int runBenchAction(TransferAction& action, const TransferFileDataPtr& file)
{
    int code = -1;
    QElapsedTimer clock;
    QObject::connect(&action, &TransferAction::finished, [&](TransferFileDataPtr, int i_code, QString i_text) {
        code = i_code;
        if (code == 0)
            std::printf("ok %.3f\n", static_cast<double>(clock.nsecsElapsed()) / 1e9);
        else
            std::printf("failed %d %s\n", code, qPrintable(i_text));
        QCoreApplication::quit();
    });
    clock.start();
    if (!action.start(file))
        return 1;
    QCoreApplication::exec();
    return code == 0 ? 0 : 1;
}
