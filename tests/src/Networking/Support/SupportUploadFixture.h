#pragma once

// The stand-in's middle tier and an MTServices on an engine pointed at it, for the crash-report
// and log-file uploads; the upload targets are scripted on the same stand-in.

#include "../MTServices/MiddleTierFixture.h"

#include "FakeLoggedInUser.h"
#include "Networking/MTServices/MTServices.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

class SupportUploadFixture {
public:
    mtfixture::MiddleTierFixture middleTier;
    mtfixture::StandInEngine engine;
    FakeLoggedInUser user;
    std::unique_ptr<MTServices> services;

    bool start() { return middleTier.start(); }
    void stop()
    {
        services.reset();
        engine.reset();
        middleTier.stop();
    }

    ServiceStandIn& standIn() const { return *middleTier.standIn; }

    // Before every case: an engine whose middle tier is the stand-in over the scheme, nothing
    // scripted or recorded.
    bool reset(const QByteArray& scheme = "http")
    {
        services.reset();
        middleTier.reset();
        if (!engine.create(middleTier.baseUrl(scheme)))
            return false;
        services = std::make_unique<MTServices>(*engine.manager(), &user);
        standIn().clearRequests();
        return true;
    }

    void cleanup()
    {
        services.reset();
        engine.reset();
        engine.data.reset();
    }

    QString baseUrl(const QByteArray& scheme) const { return middleTier.baseUrl(scheme); }

    // The methods and targets the stand-in received, in order.
    QList<QByteArray> received() const
    {
        QList<QByteArray> lines;
        for (const RecordedRequest& request : standIn().requests())
            lines << request.method + ' ' + request.target;
        return lines;
    }

    RecordedRequest receivedAt(const QByteArray& method, const QByteArray& path, int nth = 0) const
    {
        for (const RecordedRequest& request : standIn().requests()) {
            if (request.method == method && request.path() == path && nth-- == 0)
                return request;
        }
        return RecordedRequest();
    }

    static QJsonObject jsonOf(const RecordedRequest& request) { return QJsonDocument::fromJson(request.body).object(); }

    // The engine's log lines that show the text; the stand-in's own lines are not the engine's.
    static QStringList engineLinesWith(const mtfixture::LogCapture& log, const QString& text)
    {
        QStringList lines;
        for (const QString& line : log.matching(text)) {
            if (!line.startsWith(QLatin1String("ServiceStandIn::")))
                lines << line;
        }
        return lines;
    }

    // Waits for the first finished, then a little longer for any second one.
    static bool waitFinished(QSignalSpy& spy)
    {
        if (spy.isEmpty() && !spy.wait(mtfixture::waitMs))
            return false;
        QTest::qWait(150);
        return true;
    }
};
