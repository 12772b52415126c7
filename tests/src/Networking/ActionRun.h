/*
 * Builds an action together with spies on its signals, so that a test can start it and read the
 * outcome afterwards.
 */
#pragma once

#include "TransferAction.h"

#include <QSignalSpy>
#include <QString>

#include <utility>

// One data-path action with its four signals recorded.
template <typename Action>
struct ActionRun {
    template <typename... Args>
    explicit ActionRun(Args&&... args)
        : action(std::forward<Args>(args)...)
        , finished(&action, &TransferAction::finished)
        , errors(&action, &TransferAction::error)
        , progress(&action, &TransferAction::progress)
        , upgrades(&action, &TransferAction::upgrade)
    {
    }

    // Gives -1 as long as finished has not been emitted.
    int finishedCode() const { return finished.isEmpty() ? -1 : finished.first().at(1).toInt(); }
    QString finishedText() const { return finished.isEmpty() ? QString() : finished.first().at(2).toString(); }

    // Must stay before the spies: members are built in declaration order, and the spies connect to
    // it.
    Action action;
    QSignalSpy finished;
    QSignalSpy errors;
    QSignalSpy progress;
    QSignalSpy upgrades;
};
