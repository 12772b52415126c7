#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class QProcess;

// A user on Debian's slixmpp (a client nobody here wrote), for interoperability tests: the
// script slixmpp_peer.py beside this file, driven by JSON lines. It accepts every subscription
// and subscribes back.
class SlixmppPeer {
public:
    SlixmppPeer();
    ~SlixmppPeer();
    SlixmppPeer(const SlixmppPeer&) = delete;
    SlixmppPeer& operator=(const SlixmppPeer&) = delete;

    static bool available();

    // Signs in over TLS checked against the given CA; returns when the session has started.
    bool start(const QString& jid, const QString& password, quint16 port, const QString& caCertificatePath,
               int timeoutMs = 30000);
    void command(const QVariantMap& command);
    void sendChat(const QString& to, const QString& body);
    // Waits until an event that matches has arrived; returns it, or an empty map on time-out.
    QVariantMap waitFor(const std::function<bool(const QVariantMap&)>& matches, int timeoutMs = 30000);
    QList<QVariantMap> events() const { return m_events; }
    // What the script wrote to its error stream (for failure messages).
    QString errors() const;
    void stop();

private:
    void readEvents();

    std::unique_ptr<QProcess> m_process;
    QList<QVariantMap> m_events;
};
