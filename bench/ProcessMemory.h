#pragma once

#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

// The proportional set size (PSS, /proc/PID/smaps_rollup) of a program and of every web-engine
// process below it: the memory the program costs the machine, shared pages counted once.
class ProcessMemory {
public:
    struct Sample {
        qint64 programKiB = 0;
        qint64 rendererKiB = 0; // the page's renderer (--type=renderer)
        qint64 otherEngineKiB = 0; // zygotes, GPU and utility processes
        qint64 totalKiB() const { return programKiB + rendererKiB + otherEngineKiB; }
    };

    static qint64 pssKiB(qint64 pid)
    {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                return line.mid(4).trimmed().split(' ').value(0).toLongLong();
        }
        return 0;
    }

    static Sample of(qint64 program)
    {
        Sample sample;
        if (program <= 0)
            return sample;
        sample.programKiB = pssKiB(program);
        QMap<qint64, qint64> parents;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // pid (name) state ppid ...: the name may hold spaces, the fields after ')' do not.
            const QByteArray text = stat.readAll();
            parents[pid] = text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
        }
        for (auto it = parents.constBegin(); it != parents.constEnd(); ++it) {
            qint64 up = it.value();
            while (up > 1 && up != program)
                up = parents.value(up);
            if (up != program)
                continue;
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(it.key()));
            if (!command.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = command.readAll();
            if (!line.contains("QtWebEngineProcess"))
                continue;
            const qint64 pss = pssKiB(it.key());
            if (line.contains("--type=renderer"))
                sample.rendererKiB += pss;
            else
                sample.otherEngineKiB += pss;
        }
        return sample;
    }
};
