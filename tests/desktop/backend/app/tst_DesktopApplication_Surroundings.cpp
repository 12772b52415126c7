#include "tst_DesktopApplication_Surroundings.h"

#include "FakeLoggedInUser.h"
#include "MiddleTierRoutes.h"
#include "ServiceStandIn.h"
#include "SignInRoutes.h"
#include "shipworks_impl.h"

#include "../../src/Networking/MTServices/MiddleTierFixture.h"

#include <QDir>
#include <QTemporaryDir>

struct Surroundings::Parts {
    QTemporaryDir home;
    ServiceStandIn standIn;
    MiddleTierRoutes routes;
    SignInRoutes signIns;
};

struct LogLines::Capture {
    mtfixture::LogCapture log;
};

Surroundings::Surroundings()
    : m_parts(std::make_unique<Parts>())
{
}

Surroundings::~Surroundings() = default;

bool Surroundings::prepare()
{
    QTemporaryDir& home = m_parts->home;
    if (!home.isValid() || !QDir(home.path()).mkpath(QStringLiteral("data/Halvoren"))
        || !QDir(home.path()).mkpath(QStringLiteral("config")) || !QDir(home.path()).mkpath(QStringLiteral("run")))
        return false;
    QFile::setPermissions(home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toLocal8Bit());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!m_parts->standIn.start())
        return false;
    m_parts->routes.install(m_parts->standIn);
    m_parts->signIns.install(m_parts->standIn);
    m_parts->signIns.addAccount(QStringLiteral("ann@example.com"), QStringLiteral("right"),
                                QStringLiteral("ann@example.com"));
    // Written after start(), so that httpUrl() names the listening service.
    return mtfixture::writeFile(home.filePath(QStringLiteral("data/Halvoren/Config.cfg")),
                                "{\"MiddleTier\": \"" + m_parts->standIn.httpUrl().toUtf8() + "\"}");
}

void Surroundings::stop()
{
    m_parts->signIns.shutdown();
    m_parts->standIn.stop();
}

std::function<shipworks_session*(shipworks*, shipworks_session_config*)> Surroundings::sessionMaker()
{
    // The returned function captures this object, so the Surroundings must outlive it and the
    // sessions made with it.
    return [this](shipworks* engine, shipworks_session_config* config) {
        SessionParts parts;
        parts.makeUser = [this] {
            SessionParts::User made;
            auto fake = std::make_unique<FakeLoggedInUser>();
            user = fake.get();
            made.user = std::move(fake);
            // fake has been moved away by now, so the callbacks go through the user member;
            // another makeUser call would redirect them to the newer user.
            made.setOnline = [this](bool online) { user->isOnline = online; };
            made.successfulSignIn = [] {};
            made.clear = [this] {
                // Copied first; after the clear() calls below, lastLogin() and lastUserId() would
                // have nothing to return.
                m_lastLogin = user->loginName;
                m_lastUserId = user->userName;
                user->loginName.clear();
                user->userName.clear();
                user->secret.clear();
                user->pendingJwts.clear();
            };
            return made;
        };
        return static_cast<shipworks_impl*>(engine)->createSession(config, std::move(parts));
    };
}

void Surroundings::scriptSignInAnswer(int status)
{
    m_parts->standIn.script("POST", "/login", ScriptedAnswer(status, "{}"));
}

void Surroundings::clearScripts()
{
    m_parts->standIn.clearScripts();
}

int Surroundings::signInCount() const
{
    return m_parts->signIns.signInCount();
}

LogLines::LogLines()
    : m_capture(std::make_unique<Capture>())
{
}

LogLines::~LogLines() = default;

QStringList LogLines::matching(const QString& part) const
{
    return m_capture->log.matching(part);
}
