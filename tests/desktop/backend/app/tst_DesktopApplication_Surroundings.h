#pragma once

#include <QStringList>

#include <functional>
#include <memory>

class FakeLoggedInUser;
class shipworks;
class shipworks_session;
class shipworks_session_config;

// The user's folders and a middle tier on loopback, ready before the application object
// fetches the environment in its constructor. The stand-in stays behind this class: its TLS
// headers declare a type named like the program's UI.
class Surroundings {
public:
    Surroundings();
    ~Surroundings();

    bool prepare();
    void stop();

    // A real session of the engine around a signed-in user of the test's own.
    std::function<shipworks_session*(shipworks*, shipworks_session_config*)> sessionMaker();

    void scriptSignInAnswer(int status);
    void clearScripts();
    int signInCount() const;
    // What the signed-in user was given before its sign-out cleared it.
    QString lastLogin() const { return m_lastLogin; }
    QString lastUserId() const { return m_lastUserId; }

    FakeLoggedInUser* user = nullptr;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
    QString m_lastLogin;
    QString m_lastUserId;
};

// Every log line written while it lives.
class LogLines {
public:
    LogLines();
    ~LogLines();
    QStringList matching(const QString& part) const;

private:
    struct Capture;
    std::unique_ptr<Capture> m_capture;
};
