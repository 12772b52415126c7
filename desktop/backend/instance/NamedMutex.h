#pragma once

#include <QFile>
#include <QString>

// What a Windows named mutex without an owner gives the program: other processes can see, by
// name, that the program runs. Here it is a lock file in the runtime folder on which the process
// holds a shared lock for its life; isHeld tells whether any process holds one.
class NamedMutex {
public:
    explicit NamedMutex(const QString& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool isValid() const { return m_held; }
    QString path() const { return m_file.fileName(); }

    // Whether some process holds the mutex of this name.
    static bool isHeld(const QString& name);
    static QString pathFor(const QString& name);

private:
    QFile m_file;
    bool m_held = false;
};
