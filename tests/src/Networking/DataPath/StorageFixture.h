#pragma once

// The stand-in with its storage routes over a private folder, and file helpers, for the
// transport tests.

#include "ServiceStandIn.h"
#include "StorageRoutes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class StorageFixture {
public:
    bool start()
    {
        if (!m_folder.isValid() || !QDir().mkpath(storageFolder()) || !QDir().mkpath(localFolder()))
            return false;
        m_storage = std::make_unique<StorageRoutes>(storageFolder());
        m_storage->install(m_standIn);
        return m_standIn.start();
    }

    void stop()
    {
        m_storage->shutdown();
        m_standIn.stop();
    }

    // Between test functions: no faults, no offers, no log.
    void reset()
    {
        m_storage->releaseStalls();
        m_storage->clearFaults();
        m_storage->clearServed();
        m_storage->setUpgradeOffer(false);
        m_standIn.clearScripts();
        m_standIn.clearRequests();
    }

    ServiceStandIn& standIn() { return m_standIn; }
    StorageRoutes& storage() { return *m_storage; }

    QString storageFolder() const { return m_folder.filePath(QStringLiteral("storage")); }
    QString localFolder() const { return m_folder.filePath(QStringLiteral("local")); }
    QString localPath(const QString& name) const { return QDir(localFolder()).filePath(name); }
    QUrl urlFor(const QString& name) const { return QUrl(m_standIn.httpUrl() + StorageRoutes::pathFor(name)); }

    // Bytes that differ from one position to the next, so that a misplaced block shows.
    static QByteArray pattern(qint64 size, quint32 seed = 1)
    {
        QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
        quint32 state = seed * 2654435761u + 1;
        for (qint64 i = 0; i < size; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            bytes[static_cast<int>(i)] = static_cast<char>(state);
        }
        return bytes;
    }

    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The request log of one method, in the order received.
    QList<RecordedRequest> requests(const QByteArray& method)
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest& request : m_standIn.requests()) {
            if (request.method == method)
                found.append(request);
        }
        return found;
    }

private:
    QTemporaryDir m_folder;
    // Routes outlive the stand-in that calls them.
    std::unique_ptr<StorageRoutes> m_storage;
    ServiceStandIn m_standIn;
};
