#pragma once

#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

// The proportional set size (PSS, /proc/PID/smaps_rollup) of a program and of every web-engine
// process below it: the memory the program costs the machine, shared pages counted once.
// A library's pages are shared with every other process on the machine that maps it (other
// programs with a web engine), so the PSS of file pages falls and rises with them: the anonymous
// part (Pss_Anon) is what the program itself allocates.
class ProcessMemory {
public:
    struct Sample {
        qint64 programKiB = 0;
        qint64 rendererKiB = 0; // the page's renderer (--type=renderer)
        qint64 otherEngineKiB = 0; // zygotes, GPU and utility processes
        qint64 rendererAnonKiB = 0;
        qint64 anonKiB = 0; // every process's anonymous part
        qint64 totalKiB() const { return programKiB + rendererKiB + otherEngineKiB; }
    };

    struct Pss {
        qint64 totalKiB = 0;
        qint64 anonKiB = 0;
    };

    static Pss pssOf(qint64 pid)
    {
        Pss pss;
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly))
            return pss;
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                pss.totalKiB = line.mid(4).trimmed().split(' ').value(0).toLongLong();
            else if (line.startsWith("Pss_Anon:"))
                pss.anonKiB = line.mid(9).trimmed().split(' ').value(0).toLongLong();
        }
        return pss;
    }

    static Sample of(qint64 program)
    {
        Sample sample;
        if (program <= 0)
            return sample;
        const Pss own = pssOf(program);
        sample.programKiB = own.totalKiB;
        sample.anonKiB = own.anonKiB;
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
            const Pss pss = pssOf(it.key());
            sample.anonKiB += pss.anonKiB;
            if (line.contains("--type=renderer")) {
                sample.rendererKiB += pss.totalKiB;
                sample.rendererAnonKiB += pss.anonKiB;
            } else {
                sample.otherEngineKiB += pss.totalKiB;
            }
        }
        return sample;
    }
};
