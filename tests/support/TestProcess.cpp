/*
 * Helpers around QProcess that block the caller: one runs a program from start to end and collects
 * its output, one looks a program up, and one watches a program the caller keeps running.
 */
#include "TestProcess.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

TestProcess::Result TestProcess::run(const QString& program, const QStringList& arguments,
                                     const QByteArray& input, int timeoutMs)
{
    Result result;
    QProcess process;
    process.start(program, arguments);
    result.started = process.waitForStarted(timeoutMs);
    if (!result.started)
        return result;
    if (!input.isEmpty())
        process.write(input);
    // The program sees the end of its input once the written bytes are through; one that reads to
    // the end, such as cat, would otherwise wait until the time-out.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        // After a time-out, started is true, exitCode is still -1 and both outputs are empty.
        return result;
    }
    // A program ended by a signal also reports -1, so its exit code cannot be mistaken for a
    // normal 0.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

bool TestProcess::exists(const QString& program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

bool TestProcess::waitForOutput(QProcess& process, QByteArray& output, const QByteArray& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Searches everything gathered so far, so text split over two reads, "rea" and then "dy", is
    // still found. Text already in output returns true without reading.
    while (!output.contains(text)) {
        if (timer.elapsed() > timeoutMs || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(100);
        output += process.readAll();
    }
    return true;
}
