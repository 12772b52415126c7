#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

// Runs a system program to completion, for tests that check the engine against real tools.
class TestProcess {
public:
    struct Result {
        bool started = false;
        int exitCode = -1;
        QByteArray standardOutput;
        QByteArray standardError;
    };

    static Result run(const QString& program, const QStringList& arguments,
                      const QByteArray& input = QByteArray(), int timeoutMs = 60000);
    static bool exists(const QString& program);
    // Reads a running program's output until it holds text; everything read stays in output.
    // False when the program ends or the time runs out first.
    static bool waitForOutput(QProcess& process, QByteArray& output, const QByteArray& text, int timeoutMs = 60000);
};
