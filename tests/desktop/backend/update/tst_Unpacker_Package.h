#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>

// Update packages as the service's build side writes them: a count, then name and qCompress'd
// contents per file, all through QDataStream in its default settings.
class TestPackage {
public:
    TestPackage& add(const QString& name, const QByteArray& contents)
    {
        m_files << qMakePair(name, contents);
        return *this;
    }
    // The usual package: installer, setup program and a further file. The installer is a shell
    // script that records its arguments in recordPath.
    static TestPackage standard(const QString& recordPath, const QString& setupName = QStringLiteral("Halvoren_2.0.20.exe"))
    {
        TestPackage package;
        package.add(QStringLiteral("Updater.exe"), installerScript(recordPath))
            .add(setupName, QByteArray("setup program ").repeated(100))
            .add(QStringLiteral("release.txt"), "notes");
        return package;
    }
    static QByteArray installerScript(const QString& recordPath)
    {
        return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + recordPath.toUtf8() + ".tmp'\nmv '"
            + recordPath.toUtf8() + ".tmp' '" + recordPath.toUtf8() + "'\n";
    }

    QByteArray bytes(int count = -1) const
    {
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << qint32(count < 0 ? m_files.size() : count);
        for (const auto& file : m_files)
            stream << file.first << qCompress(file.second);
        return out;
    }

    // Raw pieces for packages no writer would make.
    static QByteArray be32(quint32 value)
    {
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << value;
        return out;
    }
    static QByteArray name(const QString& text)
    {
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << text;
        return out;
    }
    static QByteArray data(const QByteArray& contents)
    {
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << qCompress(contents);
        return out;
    }

private:
    QList<QPair<QString, QByteArray>> m_files;
};
