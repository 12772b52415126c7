/*
 * Uploads one file in parts from this process's event loop and times it. run() registers the file
 * and enters the loop; the answer fills the shared file record, and fill() starts part actions up
 * to the limit. Each finished part either starts more or, once every part is uploaded, leads to
 * the completion request. Success and failure both set m_code and quit the loop, which lets run()
 * return.
 */
#pragma once

#include "BenchFile.h"
#include "Networking/DataPath/HTTPS3Upload.h"
#include "Networking/MTServices/CompleteUploadRequest.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/RegisterNewUpload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QNetworkAccessManager>
#include <QVariantMap>

#include <cstdio>
#include <memory>
#include <set>

// Plays the owner's part: keeps up to inFlight part actions running, then completes.
class BenchS3Uploader : public QObject {
public:
    BenchS3Uploader(QNetworkAccessManager* manager, MTServices* services, int inFlight)
        : m_manager(manager), m_services(services), m_inFlight(inFlight)
    {
    }

    // Without the "ok" line: the caller prints its own figures.
    void setQuiet(bool quiet) { m_print = !quiet; }
    // Registration to completion, once run has succeeded.
    double totalSeconds() const { return m_totalSeconds; }

    // Blocks until the upload has ended and returns 0 or 1. An object serves one run, since
    // m_code, m_completing and m_urls are not reset here.
    int run(const QString& path)
    {
        m_file = std::make_shared<BenchFile>(path);
        m_file->totalBytes = QFileInfo(path).size();
        m_total.start();
        auto* registration = new RegisterNewUpload(m_services, path, static_cast<quint64>(m_file->totalBytes),
                                                   QString(), QStringLiteral("bench"), QStringLiteral("bench-bucket"),
                                                   false);
        connect(registration, &RegisterNewUpload::finished, this, [this](QVariant result, int error, QString text) {
            registered(result.toMap(), error, text);
        });
        registration->start();
        QCoreApplication::exec();
        return m_code;
    }

private:
    void registered(const QVariantMap& answer, int error, const QString& text)
    {
        if (error != 0)
            return fail(error, text);
        m_file->fileId = answer.value(QStringLiteral("fileId")).toString();
        m_file->bucketId = QStringLiteral("bench-bucket");
        m_file->isMultiPart = answer.value(QStringLiteral("isMultipart")).toBool();
        // A file that is not multipart becomes one part of the full size, so fill() needs no
        // separate path for it.
        m_file->partSize = m_file->isMultiPart ? answer.value(QStringLiteral("partSize")).toLongLong() : m_file->totalBytes;
        m_file->partsCount = m_file->isMultiPart ? answer.value(QStringLiteral("parts")).toInt() : 1;
        for (const QVariant& entry : answer.value(QStringLiteral("urlList")).toList())
            m_urls.append(entry.toMap());
        m_parts.start();
        fill();
    }

    void fill()
    {
        // Two limits hold: free slots, and parts neither uploaded nor in flight. With 10 parts, 7
        // uploaded and 2 in flight, 9 < 10 lets one more start even if m_inFlight is 4.
        while (static_cast<int>(m_running.size()) < m_inFlight
               && m_file->uploadedParts.size() + static_cast<int>(m_file->partsInFlight.size()) < m_file->partsCount) {
            auto* action = new HTTPS3Upload(m_manager, m_services, false, this);
            m_running.insert(action);
            connect(action, &TransferAction::finished, this, [this, action](TransferFileDataPtr, int code, QString text) {
                // Leaves the set first, so that fill() sees the free slot and complete() can find
                // the set empty. The action is still emitting its signal here, hence
                // deleteLater().
                m_running.erase(action);
                action->deleteLater();
                if (code != 0)
                    return fail(code, text);
                if (m_file->uploadedParts.size() == m_file->partsCount)
                    return complete();
                fill();
            });
            // Addresses that came with the registration are used up first, each with its own part
            // number; after that the action starts with the file alone.
            if (!m_urls.isEmpty()) {
                const QVariantMap entry = m_urls.takeFirst();
                action->start(m_file, entry.value(QStringLiteral("part")).toInt(),
                              entry.value(QStringLiteral("url")).toString());
            } else {
                action->start(m_file);
            }
        }
    }

    void complete()
    {
        // While other actions still run this does nothing, and a later finish calls it again;
        // m_completing keeps the request to one.
        if (!m_running.empty() || m_completing)
            return;
        m_completing = true;
        // Covers the parts alone; m_total also includes registration and completion.
        m_partSeconds = static_cast<double>(m_parts.nsecsElapsed()) / 1e9;
        auto* request = new CompleteUploadRequest(m_services, false, m_file->fileId, m_file->uploadedParts);
        connect(request, &CompleteUploadRequest::finished, this, [this](int error, QString text) {
            if (error != 0)
                return fail(error, text);
            m_totalSeconds = static_cast<double>(m_total.nsecsElapsed()) / 1e9;
            if (m_print)
                std::printf("ok %.3f %.3f %s\n", m_partSeconds, m_totalSeconds, qPrintable(m_file->fileId));
            m_code = 0;
            QCoreApplication::quit();
        });
        request->start();
    }

    void fail(int code, const QString& text)
    {
        // Only the first failure is reported. m_code is set before the aborts, so aborted actions
        // that report an error end here.
        if (m_code != -1)
            return;
        std::printf("failed %d %s\n", code, qPrintable(text));
        m_code = 1;
        // Iterates over a copy, because a finished signal during abort() erases from m_running.
        for (HTTPS3Upload* action : std::set<HTTPS3Upload*>(m_running))
            action->abort();
        QCoreApplication::quit();
    }

    QNetworkAccessManager* m_manager;
    MTServices* m_services;
    int m_inFlight;
    std::shared_ptr<BenchFile> m_file;
    QList<QVariantMap> m_urls;
    std::set<HTTPS3Upload*> m_running;
    QElapsedTimer m_total;
    QElapsedTimer m_parts;
    double m_partSeconds = 0;
    double m_totalSeconds = 0;
    bool m_print = true;
    bool m_completing = false;
    // -1 until the outcome is known, then 0 for success or 1 for failure.
    int m_code = -1;
};
