#include "LoopbackNameServer.h"

#include <QNetworkDatagram>
#include <QtEndian>

namespace {
constexpr int HeaderSize = 12;
constexpr quint16 TypeA = 1;
constexpr quint16 ClassIn = 1;
constexpr quint16 NoSuchName = 3;
constexpr quint16 FormatError = 1;

void appendUint16(QByteArray& out, quint16 value)
{
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xff));
}

quint16 readUint16(const QByteArray& data, int at)
{
    return qFromBigEndian<quint16>(data.constData() + at);
}
} // namespace

LoopbackNameServer::LoopbackNameServer()
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &LoopbackNameServer::answerPending);
}

bool LoopbackNameServer::listen()
{
    return m_socket.bind(QHostAddress::LocalHost, 53);
}

void LoopbackNameServer::addAddress(const QByteArray& name, const QHostAddress& ipv4)
{
    m_addresses.insert(name.toLower(), ipv4);
}

void LoopbackNameServer::answerPending()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram query = m_socket.receiveDatagram();
        const QByteArray reply = answer(query.data());
        if (!reply.isEmpty())
            m_socket.writeDatagram(reply, query.senderAddress(), static_cast<quint16>(query.senderPort()));
    }
}

QByteArray LoopbackNameServer::answer(const QByteArray& query)
{
    if (query.size() < HeaderSize)
        return QByteArray();
    // The question: labels up to the empty one, then its type and class.
    QByteArrayList labels;
    int at = HeaderSize;
    while (at < query.size() && query.at(at) != 0) {
        const int length = static_cast<quint8>(query.at(at));
        if (length > 63 || at + 1 + length > query.size())
            break;
        labels.append(query.mid(at + 1, length));
        at += 1 + length;
    }
    const int questionEnd = at + 1 + 4;
    const bool wellFormed = readUint16(query, 4) == 1 && at < query.size() && query.at(at) == 0
        && questionEnd <= query.size();

    QByteArray reply = query.left(2); // the id
    const quint16 recursionDesired = readUint16(query, 2) & 0x0100;
    if (!wellFormed) {
        appendUint16(reply, 0x8080 | recursionDesired | FormatError);
        appendUint16(reply, 0);
        reply.append(6, '\0');
        return reply;
    }
    const QByteArray name = labels.join('.').toLower();
    m_questions.append(name);
    const quint16 type = readUint16(query, at + 1);
    const auto known = m_addresses.constFind(name);
    const bool answered = known != m_addresses.constEnd() && type == TypeA;

    appendUint16(reply, 0x8080 | recursionDesired | (known == m_addresses.constEnd() ? NoSuchName : 0));
    appendUint16(reply, 1);                 // questions
    appendUint16(reply, answered ? 1 : 0);  // answers
    reply.append(4, '\0');                  // no authority, no additional records
    reply.append(query.mid(HeaderSize, questionEnd - HeaderSize));
    if (answered) {
        appendUint16(reply, 0xc000 | HeaderSize); // the question's name
        appendUint16(reply, TypeA);
        appendUint16(reply, ClassIn);
        reply.append("\0\0\0\x3c", 4); // 60 s
        appendUint16(reply, 4);
        const quint32 address = known->toIPv4Address();
        reply.append(static_cast<char>(address >> 24)).append(static_cast<char>(address >> 16))
            .append(static_cast<char>(address >> 8)).append(static_cast<char>(address));
    }
    return reply;
}
