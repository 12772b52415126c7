/*
 * Answers DNS questions over UDP from a table of records held in memory. When the socket signals
 * readyRead, the waiting datagrams are drained one after another; each is parsed, a well-formed
 * question is recorded, and the reply goes back to the address and port it came from. Names are
 * lowercased both when records are added and when questions are parsed, so lookups ignore case.
 * The table holds one record per name: a later add for the same name replaces the earlier one,
 * even if its type differs.
 */
#include "LoopbackNameServer.h"

#include <QNetworkDatagram>
#include <QtEndian>

#include <algorithm>

namespace {
constexpr int HeaderSize = 12;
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
    QByteArray data;
    const quint32 address = ipv4.toIPv4Address();
    appendUint16(data, static_cast<quint16>(address >> 16));
    appendUint16(data, static_cast<quint16>(address & 0xffff));
    m_records.insert(name.toLower(), Record{A, data});
}

void LoopbackNameServer::addService(const QByteArray& name, const QByteArray& target, quint16 port)
{
    QByteArray data;
    appendUint16(data, 0); // priority
    appendUint16(data, 0); // weight
    appendUint16(data, port);
    // DNS writes a name as labels with a length byte before each and a zero byte at the end:
    // "a.test" becomes 1 'a' 4 'test' 0.
    for (const QByteArray& label : target.split('.'))
        data.append(static_cast<char>(label.size())).append(label);
    data.append('\0');
    m_records.insert(name.toLower(), Record{SRV, data});
}

// Questions are stored in lowercase and compared exactly, so the name has to be passed in
// lowercase.
int LoopbackNameServer::asked(const QByteArray& name) const
{
    return static_cast<int>(std::count_if(m_questions.cbegin(), m_questions.cend(),
                                          [&name](const Question& question) { return question.name == name; }));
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
        // Breaking here leaves at on a non-zero byte, or on none, so wellFormed below turns out
        // false.
        if (length > 63 || at + 1 + length > query.size())
            break;
        labels.append(query.mid(at + 1, length));
        at += 1 + length;
    }
    // Skips the zero byte, two bytes of type and two of class. For "a.test" at ends on 19, so the
    // question ends at 24.
    const int questionEnd = at + 1 + 4;
    const bool wellFormed = readUint16(query, 4) == 1 && at < query.size() && query.at(at) == 0
        && questionEnd <= query.size();

    QByteArray reply = query.left(2); // the id
    const quint16 recursionDesired = readUint16(query, 2) & 0x0100;
    if (!wellFormed) {
        // Sets the response and recursion-available bits, echoes the client's recursion bit and
        // puts the result code in the lowest bits. An unknown name asked with recursion gives
        // 0x8183 further down.
        appendUint16(reply, 0x8080 | recursionDesired | FormatError);
        appendUint16(reply, 0);
        reply.append(6, '\0');
        return reply;
    }
    const QByteArray name = labels.join('.').toLower();
    const quint16 type = readUint16(query, at + 1);
    m_questions.append(Question{name, type});
    const auto known = m_records.constFind(name);
    // A name known under another type gets no error and zero answers, so an AAAA question for a
    // name with an A record does not make the name look missing.
    const bool answered = known != m_records.constEnd() && known->type == type;

    appendUint16(reply, 0x8080 | recursionDesired | (known == m_records.constEnd() ? NoSuchName : 0));
    appendUint16(reply, 1);                 // questions
    appendUint16(reply, answered ? 1 : 0);  // answers
    reply.append(4, '\0');                  // no authority, no additional records
    reply.append(query.mid(HeaderSize, questionEnd - HeaderSize));
    if (answered) {
        // A compression pointer: the two top bits mark it, the rest is the offset 12, where the
        // copied question begins.
        appendUint16(reply, 0xc000 | HeaderSize); // the question's name
        appendUint16(reply, type);
        appendUint16(reply, ClassIn);
        reply.append("\0\0\0\x3c", 4); // 60 s
        appendUint16(reply, static_cast<quint16>(known->data.size()));
        reply.append(known->data);
    }
    return reply;
}
