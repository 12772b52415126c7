#pragma once

#include "Networking/DataPath/TransferAction.h"

#include <QSignalSpy>
#include <QString>
#include <QtTest>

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

    int finishedCode() const { return finished.isEmpty() ? -1 : finished.first().at(1).toInt(); }
    QString finishedText() const { return finished.isEmpty() ? QString() : finished.first().at(2).toString(); }

    Action action;
    QSignalSpy finished;
    QSignalSpy errors;
    QSignalSpy progress;
    QSignalSpy upgrades;
};

// Aborting twice is aborting once: before start the action ends at once and refuses to start
// afterwards; after it finished nothing changes. The caller checks QTest::currentTestFailed().
template <typename Run, typename... Args>
void verifyAbortIsIdempotent(const TransferFileDataPtr& file, Args... args)
{
    Run early(args...);
    early.action.abort();
    early.action.abort();
    QCOMPARE(early.finished.count(), 1);
    QVERIFY(!early.action.start(file));

    Run run(args...);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    run.action.abort();
    run.action.abort();
    QTest::qWait(300);
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), 0);
    QCOMPARE(run.errors.count(), 0);
}
