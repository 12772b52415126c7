#pragma once

#include <QByteArrayList>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QUdpSocket>

// A DNS server on 127.0.0.1 port 53 for a process inside PrivateNetwork: answers A queries and
// SRV queries for the names it was given, "no such name" for every other name, and records each
// question. Works in the thread that made it, whose event loop must run while lookups wait.
class LoopbackNameServer : public QObject {
public:
    enum Type : quint16 { A = 1, SRV = 33 };
    struct Question {
        QByteArray name;
        quint16 type;
    };

    LoopbackNameServer();

    bool listen();
    QString errorString() const { return m_socket.errorString(); }

    void addAddress(const QByteArray& name, const QHostAddress& ipv4);
    void addService(const QByteArray& name, const QByteArray& target, quint16 port);
    QList<Question> questions() const { return m_questions; }
    // How often the name was asked, of any type.
    int asked(const QByteArray& name) const;
    void clear() { m_questions.clear(); }

private:
    struct Record {
        quint16 type;
        QByteArray data;
    };

    void answerPending();
    QByteArray answer(const QByteArray& query);

    QUdpSocket m_socket;
    QHash<QByteArray, Record> m_records;
    QList<Question> m_questions;
};
