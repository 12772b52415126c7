#pragma once

// Shared by the tests of the authenticated middle-tier requests: the stand-in with the middle
// tier's routes and the account, K7 and transfer query routes, an engine whose selected middle
// tier is the stand-in over HTTPS, and the session's middle-tier client over its manager.

#include "AccountK7TransferRoutes.h"
#include "FakeLoggedInUser.h"
#include "MiddleTierFixture.h"
#include "Networking/MTServices/MTServices.h"

#include <QNetworkAccessManager>
#include <QtTest>

#include <memory>
#include <type_traits>

namespace mtfixture {

// The client is built with the signed-in user where its constructor takes one.
template <typename Services = MTServices>
std::unique_ptr<Services> makeServices(QNetworkAccessManager& manager, LoggedInUserInterface* user)
{
    if constexpr (std::is_constructible_v<Services, QNetworkAccessManager&, LoggedInUserInterface*>) {
        return std::make_unique<Services>(manager, user);
    } else {
        Q_UNUSED(user)
        return std::make_unique<Services>(manager);
    }
}

class AuthenticatedRequestFixture : public RequestWaits {
public:
    MiddleTierFixture middleTier;
    AccountK7TransferRoutes routes;
    FakeLoggedInUser user;
    StandInEngine engine;
    std::unique_ptr<MTServices> services;

    bool start()
    {
        if (!middleTier.start())
            return false;
        routes.install(*middleTier.standIn);
        if (!engine.create(middleTier.baseUrl("https")) || !engine)
            return false;
        user.userName = QStringLiteral("alice@example.com");
        user.secret = AccountK7TransferRoutes::defaultPassword;
        user.source = QStringLiteral("src-1");
        services = makeServices(*manager(), &user);
        return true;
    }

    void stop()
    {
        services.reset();
        engine.reset();
        middleTier.stop();
    }

    // Before every case: nothing recorded, scripted or changed on the stand-in.
    void reset()
    {
        middleTier.reset();
        routes.reset();
        user.secret = AccountK7TransferRoutes::defaultPassword;
        user.previousSecrets.clear();
    }

    QNetworkAccessManager* manager() const { return engine.manager(); }

    // The one request the stand-in received since the last reset, or an empty record.
    RecordedRequest onlyRequest() const { return middleTier.onlyRequest(); }
};

// The two bodies hold the same JSON value, whatever their layout.
inline bool sameJson(const QByteArray& left, const QByteArray& right)
{
    return QJsonDocument::fromJson(left) == QJsonDocument::fromJson(right);
}

} // namespace mtfixture
