#pragma once

// The middle tier and the storage that the tests' transfers move bytes through: the stand-in with
// its storage, S3 and transfer-registration routes (registrations answered as S3, files registered
// only for a transfer registered), each keeping its files below a folder of the test's.

#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "StorageRoutes.h"
#include "TransferRegistrationRoutes.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <memory>

class TransferStandIn {
public:
    ServiceStandIn standIn;
    std::unique_ptr<StorageRoutes> storage;
    std::unique_ptr<S3Routes> s3;
    TransferRegistrationRoutes registration;

    bool start(const QString& folder)
    {
        const QString storageFolder = folder + QStringLiteral("/storage");
        const QString s3Folder = folder + QStringLiteral("/s3");
        storage = std::make_unique<StorageRoutes>(storageFolder);
        storage->install(standIn);
        s3 = std::make_unique<S3Routes>(s3Folder);
        s3->install(standIn);
        registration.install(standIn);
        registration.setS3(true);
        s3->setTransfersHeld([this](const QString& id) { return registration.isRegistered(id); });
        return QDir().mkpath(storageFolder) && QDir().mkpath(s3Folder) && standIn.start();
    }

    void stop()
    {
        storage->shutdown();
        s3->shutdown();
        standIn.stop();
    }

    // The engine's configuration that points its middle tier here.
    QByteArray engineConfig() const { return "{\"MiddleTier\": \"" + standIn.httpUrl().toUtf8() + "\"}"; }
};
