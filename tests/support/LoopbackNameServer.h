#pragma once

#include <QByteArrayList>
#include <QHash>
#include <QHostAddress>
#include <QUdpSocket>

// A DNS server on 127.0.0.1 port 53 for a process inside PrivateNetwork: answers A queries for
// the names it was given, "no such name" for every other name, and records each question's name.
// Works in the thread that made it, whose event loop must run while lookups wait.
class LoopbackNameServer : public QObject {
public:
    LoopbackNameServer();

    bool listen();
    QString errorString() const { return m_socket.errorString(); }

    void addAddress(const QByteArray& name, const QHostAddress& ipv4);
    QByteArrayList questions() const { return m_questions; }

private:
    void answerPending();
    QByteArray answer(const QByteArray& query);

    QUdpSocket m_socket;
    QHash<QByteArray, QHostAddress> m_addresses;
    QByteArrayList m_questions;
};
