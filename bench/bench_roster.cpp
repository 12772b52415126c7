// A roster of many contacts with presence and avatars, against a real prosody on loopback:
//   time from the sign-in until the contacts resource is settled (every contact listed, online
//   and named from its profile), the page's contacts pushes and their bytes, the messaging
//   thread's CPU time, and the peak memory of this process (the contacts run in a child);
//   then every contact changes its presence once, with the same figures for that wave.
// Usage: bench_roster [contacts (500)] [avatar bytes (4096)]
//        bench_roster --peers <port> <contacts> <avatar bytes>   (the child; not for direct use)
// Needs root (a private view of the system's trust store for the test CA).
#include "../tests/src/Networking/XMPP/XmppRig.h"

#include "Xhr/People/User.h"
#include "utils/QtJson.h"

#include <gloox/presence.h>
#include <gloox/vcard.h>
#include <gloox/vcardhandler.h>
#include <gloox/vcardmanager.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace {

// Used both for the account files and for the contacts' logins, which must agree.
const QString contactPassword = QStringLiteral("bench-pw");

QString contactUserId(int i)
{
    return QStringLiteral("p%1@example.com").arg(i, 4, 10, QLatin1Char('0'));
}

// A JID's node part cannot hold an @, so it is escaped as \40: p0007\40example.com.
QString contactNode(int i)
{
    return QString(contactUserId(i)).replace(QLatin1Char('@'), QLatin1String("\\40"));
}

// prosody's file names: every character but letters and digits as %xx.
QString encodedName(const QString& name)
{
    // The node p0007\40example.com becomes p0007%5c40example%2ecom. The limit of 128 sends letters
    // outside ASCII through the escape as well, although isLetterOrNumber accepts them.
    QString out;
    for (const QChar c : name) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            out += c;
        else
            out += QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// Doubles the backslashes because Lua would read the \40 of an escaped node as character 40, an
// opening parenthesis. Nothing else is escaped, so the text must hold no quotes or line breaks.
QString lua(const QString& text)
{
    return QLatin1Char('"') + QString(text).replace(QLatin1String("\\"), QLatin1String("\\\\")) + QLatin1Char('"');
}

// Creates the folders on the way and replaces a file that is already there.
bool writeText(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

// Accounts with plain passwords and mutual rosters, written before the server starts: making
// hundreds of accounts through prosodyctl would take minutes.
bool writeAccounts(const QString& dataFolder, int contacts)
{
    // The server keeps its data per host, in a folder named after the encoded domain; accounts and
    // rosters are subfolders of it.
    const QString host = dataFolder + QLatin1Char('/') + encodedName(xmpprig::domain) + QLatin1Char('/');
    const QString aliceNode = QString(xmpprig::alice).replace(QLatin1Char('@'), QLatin1String("\\40"));
    const QString aliceJid = xmpprig::jidOf(xmpprig::alice);
    auto account = [&](const QString& node, const QString& password) {
        return writeText(host + QStringLiteral("accounts/") + encodedName(node) + QStringLiteral(".dat"),
                         QStringLiteral("return { [\"password\"] = %1; };\n").arg(lua(password)));
    };
    // Subscription "both" lets presence flow in both directions without any request or approval,
    // provided both rosters say so. That is why alice's and each contact's roster are written as a
    // pair.
    auto item = [](const QString& jid) {
        return QStringLiteral("  [%1] = { [\"subscription\"] = \"both\"; [\"groups\"] = {}; };\n").arg(lua(jid));
    };
    if (!account(aliceNode, xmpprig::alicePassword))
        return false;
    // The entry under the key false carries the roster's own version and pending requests and is
    // not a contact. The closing brace is added when the file is written.
    QString aliceRoster = QStringLiteral("return {\n  [false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n");
    for (int i = 0; i < contacts; ++i) {
        const QString node = contactNode(i);
        if (!account(node, contactPassword))
            return false;
        aliceRoster += item(xmpprig::jidOf(contactUserId(i)));
        const QString roster = QStringLiteral("return {\n  [false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n")
            + item(aliceJid) + QStringLiteral("};\n");
        if (!writeText(host + QStringLiteral("roster/") + encodedName(node) + QStringLiteral(".dat"), roster))
            return false;
    }
    return writeText(host + QStringLiteral("roster/") + encodedName(aliceNode) + QStringLiteral(".dat"),
                     aliceRoster + QStringLiteral("};\n"));
}

// ---- The child: every contact a gloox client that stores its profile and shows presence. ----

class ContactPeer : public gloox::ConnectionListener, public gloox::VCardHandler {
public:
    // Gives the client its own TCP connection to the loopback port, so the JID's domain is never
    // looked up. The client takes ownership of that connection.
    ContactPeer(int index, int port, const QByteArray& avatar)
        : m_index(index)
        , m_avatar(avatar)
        , m_client(gloox::JID(xmpprig::jidOf(contactUserId(index)).toStdString() + "/bench"),
                   contactPassword.toStdString())
    {
        m_client.registerConnectionListener(this);
        m_client.setConnectionImpl(new gloox::ConnectionTCPClient(&m_client, m_client.logInstance(), "127.0.0.1", port));
        m_vcards = std::make_unique<gloox::VCardManager>(&m_client);
    }
    // The false asks for a connection that does not block: the call returns early, and login,
    // profile and presence advance only while poll() is called again and again.
    bool start() { return m_client.connect(false); }
    // A timeout of 0 handles what has already arrived and returns, so one thread can serve all the
    // peers in turn.
    void poll() { m_client.recv(0); }
    void setPresence(gloox::Presence::PresenceType type) { m_client.setPresence(type, 0); }
    bool ready() const { return m_stored; }
    bool failed() const { return m_failed; }

    // Runs once the login is complete and stores the profile. The full name "Peer N" is what the
    // first wave looks for in rosterNickName, so the two must change together.
    void onConnect() override
    {
        auto* card = new gloox::VCard();
        card->setName("Contact", ("Peer " + QString::number(m_index)).toStdString());
        card->setNickname(contactUserId(m_index).toStdString());
        card->setJabberid(xmpprig::jidOf(contactUserId(m_index)).toStdString());
        card->setPhoto("image/png", m_avatar.toStdString());
        m_vcards->storeVCard(card, this);
    }
    // A lost connection counts as a failure at any time, but runPeers looks at it only until all
    // the peers are ready.
    void onDisconnect(gloox::ConnectionError) override { m_failed = true; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    void handleVCard(const gloox::JID&, const gloox::VCard*) override {}
    void handleVCardResult(VCardContext, const gloox::JID&, gloox::StanzaError error) override
    {
        // gloox reports success as StanzaErrorUndefined, meaning no error; any other value marks
        // the peer as failed.
        m_stored = error == gloox::StanzaErrorUndefined;
        m_failed = !m_stored;
    }

private:
    int m_index;
    QByteArray m_avatar;
    gloox::Client m_client;
    // Declared after m_client so that it is destroyed first: the manager holds a pointer to the
    // client.
    std::unique_ptr<gloox::VCardManager> m_vcards;
    bool m_stored = false;
    bool m_failed = false;
};

// The length 16 is given because the header holds zero bytes, at which a plain C string would end.
// The seed shifts the filler: at size 16, seed 0 starts with 'i' and seed 1 with 'j'. Seeds 26
// apart give equal pictures, and a size below 16 still gives the 16 header bytes.
QByteArray avatarOf(int bytes, int seed)
{
    QByteArray avatar("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    while (avatar.size() < bytes)
        avatar.append(char('a' + (avatar.size() * 7 + seed) % 26));
    return avatar;
}

// Ends with 2 if a peer cannot start connecting, 3 if one fails, 4 if they are not all ready two
// minutes after the last was started, and 0 when the input closes.
int runPeers(int port, int contacts, int avatarBytes)
{
    std::vector<std::unique_ptr<ContactPeer>> peers;
    for (int i = 0; i < contacts; ++i) {
        peers.push_back(std::make_unique<ContactPeer>(i, port, avatarOf(avatarBytes, i)));
        if (!peers.back()->start())
            return 2;
        // A few at a time, so the server's TLS handshakes do not pile up.
        for (int round = 0; round < 3; ++round)
            for (auto& peer : peers)
                peer->poll();
    }
    QElapsedTimer timer;
    timer.start();
    int ready = 0;
    while (ready < contacts && timer.elapsed() < 120000) {
        // Counted afresh in every round; adding up over rounds would count the same peer several
        // times.
        ready = 0;
        for (auto& peer : peers) {
            peer->poll();
            if (peer->failed())
                return 3;
            ready += peer->ready() ? 1 : 0;
        }
    }
    if (ready < contacts)
        return 4;
    std::printf("ready\n");
    // Standard output is a pipe here and buffered, so without the flush the waiting parent would
    // not see the line.
    std::fflush(stdout);
    // Commands on standard input: "away" changes every contact's presence; end of input ends.
    QByteArray pending;
    for (;;) {
        for (auto& peer : peers)
            peer->poll();
        // The wait of up to 5 ms for input also paces the loop: the peers are served about every 5
        // ms while there is no command, without a busy loop.
        pollfd input{0, POLLIN, 0};
        if (poll(&input, 1, 5) <= 0)
            continue;
        char buffer[256];
        const ssize_t got = read(0, buffer, sizeof(buffer));
        // End of input, when the parent closes its side or is gone, ends the child.
        if (got <= 0)
            return 0;
        // A read can end in the middle of a command, so the rest is kept: "aw" stays pending until
        // "ay\n" completes it.
        pending.append(buffer, int(got));
        while (pending.contains('\n')) {
            const QByteArray line = pending.left(pending.indexOf('\n')).trimmed();
            pending.remove(0, pending.indexOf('\n') + 1);
            if (line == "away") {
                for (auto& peer : peers)
                    peer->setPresence(gloox::Presence::Away);
            }
        }
    }
}

// ---- The engine's side. ----

qint64 peakRssKiB()
{
    // VmHWM is the highest resident size since the process started and never falls, so a later
    // reading includes all earlier peaks. A line "VmHWM:  51200 kB" gives 51200.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The clock measures the thread that reads it, so the reading has to run on the object's own
// thread. The blocking call keeps ms alive until it is written; called from that same thread, it
// would deadlock.
double threadCpuMs(XMPP* xmpp)
{
    double ms = 0;
    QMetaObject::invokeMethod(
        xmpp,
        [&ms] {
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            ms = cpu.tv_sec * 1000.0 + cpu.tv_nsec / 1e6;
        },
        Qt::BlockingQueuedConnection);
    return ms;
}

// A time of -1 means that the state was not reached or not looked for.
struct Wave {
    qint64 settledMs = -1;
    qint64 onlineMs = -1;
    int pushes = 0;
    qint64 pushBytes = 0;
    double cpuMs = 0;
};

class Recorder : public QObject {
public:
    // Each push with its arrival time on clock, oldest first.
    QList<QPair<qint64, QVariantMap>> pushes;
    QElapsedTimer clock;
    explicit Recorder(XMPP* xmpp)
    {
        clock.start();
        // With this object as context, a push emitted on another thread is queued to this one. It
        // is recorded only while events are processed, as waitSettled does.
        connect(xmpp, &XMPP::contactsPush, this,
                [this](const QVariantMap& push) { pushes.append(qMakePair(clock.elapsed(), push)); });
    }
};

// Waits until the latest push satisfies the condition and nothing more comes for a while.
qint64 waitSettled(Recorder& recorder, const std::function<bool(const QVariantMap&)>& settled, qint64 sinceMs,
                   int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Only the newest push is tested, so a state that held for a moment and was then undone
        // does not count.
        if (recorder.pushes.isEmpty() || !settled(recorder.pushes.last().second))
            continue;
        const qint64 last = recorder.pushes.last().first;
        // The second of silence is waited for but not counted: with sinceMs 200 and the last push
        // at 3200, the function returns after 4200 with 3000.
        if (recorder.clock.elapsed() - last > 1000)
            return last - sinceMs;
    }
    return -1;
}

// Skips the pushes before sinceMs, so the second wave leaves out those of the first. The bytes are
// the size of each push as JSON.
void count(const Recorder& recorder, qint64 sinceMs, Wave& wave)
{
    for (const auto& push : recorder.pushes) {
        if (push.first < sinceMs)
            continue;
        ++wave.pushes;
        wave.pushBytes += QtJson::serialize(push.second).size();
    }
}

int runBench(const QString& program, int contacts, int avatarBytes)
{
    using namespace xmpprig;
    // Comes before trust() below, so that the test CA is added only to this process's private view
    // of the system's store.
    if (!PrivateTrustStore::enter()) {
        std::fprintf(stderr, "needs root: a private mount namespace for the test CA\n");
        return 1;
    }
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    Server server;
    QTemporaryDir folder;
    if (!server.ca.generate(server.certificates.path(), {domain, QStringLiteral("localhost")}) || !trust({&server}))
        return 1;
    ProsodyServer::Options options;
    options.certificatePath = server.ca.serverCertificatePath();
    options.keyPath = server.ca.serverKeyPath();
    // Plain storage matches the account files of writeAccounts, which hold the passwords as they
    // are.
    options.extraGlobalConfig = QStringLiteral("authentication = \"internal_plain\"\n");
    // The first start writes the configuration; the accounts go in while it is stopped.
    if (!server.prosody.start(options)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.prosody.errorString()));
        return 1;
    }
    server.prosody.stop();
    if (!writeAccounts(server.prosody.folder() + QStringLiteral("/data"), contacts) || !server.prosody.start())
        return 1;

    QProcess peers;
    peers.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same program again as the child. Its error output passes through, while its
    // standard output stays readable here for the "ready" line.
    peers.start(program, {QStringLiteral("--peers"), QString::number(server.prosody.clientPort()),
                          QString::number(contacts), QString::number(avatarBytes)});
    // The limit is longer than the child's own two minutes, which begin only after its last peer
    // has been started.
    if (!peers.waitForReadyRead(180000) || peers.readLine().trimmed() != "ready") {
        std::fprintf(stderr, "contacts did not come up (exit %d)\n%s\n", peers.exitCode(),
                     qPrintable(server.prosody.log()));
        return 1;
    }

    mtfixture::StandInEngine engine;
    if (!makeEngine(engine, server.prosody.clientPort(), server.prosody.httpsPort()))
        return 1;
    const qint64 baseRss = peakRssKiB();
    Client alice;
    // Connected before the sign-in, so that the first pushes are recorded too.
    Recorder recorder(alice.xmpp);

    // Wave 1: sign-in until every contact is listed, online and named from its profile.
    Wave signIn;
    const double cpu0 = threadCpuMs(alice.xmpp);
    const qint64 start = recorder.clock.elapsed();
    alice.signIn(xmpprig::alice, xmpprig::alicePassword);
    signIn.settledMs = waitSettled(
        recorder,
        [contacts](const QVariantMap& push) {
            const QVariantMap listing = push.value(QStringLiteral("contacts")).toMap();
            int done = 0;
            for (const QVariant& entry : listing) {
                const QVariantMap contact = entry.toMap();
                // Adds 1 for an entry that is both online and named by its profile. Matching
                // entries are counted instead of the listing's size, so an entry that is not one
                // of the peers does not disturb the comparison.
                done += contact.value(QStringLiteral("online")).toBool()
                    && contact.value(QStringLiteral("rosterNickName")).toString().startsWith(QLatin1String("Peer "));
            }
            return done == contacts;
        },
        start, 120000);
    signIn.cpuMs = threadCpuMs(alice.xmpp) - cpu0;
    for (const auto& push : recorder.pushes) {
        int online = 0;
        for (const QVariant& entry : push.second.value(QStringLiteral("contacts")).toMap())
            online += entry.toMap().value(QStringLiteral("online")).toBool();
        // Looks for the first push with more entries online than there are contacts, so 501 for
        // 500 contacts; without one, onlineMs stays -1.
        if (online > contacts) {
            signIn.onlineMs = push.first - start;
            break;
        }
    }
    count(recorder, start, signIn);

    // Wave 2: every contact changes its presence once.
    Wave away;
    // A copy of the last state before the wave: the recorder's list keeps growing, and the
    // versions must be compared with this fixed point.
    QVariantMap before = recorder.pushes.isEmpty() ? QVariantMap() : recorder.pushes.last().second;
    const double cpu1 = threadCpuMs(alice.xmpp);
    const qint64 awayStart = recorder.clock.elapsed();
    peers.write("away\n");
    // Pushes the command out now instead of leaving it in the process object's buffer for the
    // event loop.
    peers.waitForBytesWritten();
    away.settledMs = waitSettled(
        recorder,
        [&before](const QVariantMap& push) {
            const QVariantMap now = push.value(QStringLiteral("contacts")).toMap();
            const QVariantMap then = before.value(QStringLiteral("contacts")).toMap();
            for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
                // The service account's presence is not followed.
                if (!it.key().startsWith(QLatin1Char('p')))
                    continue;
                // Each contact's version must have risen: 3 before and 3 now means it is still
                // waiting, 4 passes. A contact missing from the earlier state counts as version 0.
                const uint version = it.value().toMap().value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toUInt();
                if (version <= then.value(it.key()).toMap().value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toUInt())
                    return false;
            }
            // With an empty listing the loop checks nothing, so this keeps such a push from
            // passing as settled.
            return !now.isEmpty();
        },
        awayStart, 60000);
    away.cpuMs = threadCpuMs(alice.xmpp) - cpu1;
    count(recorder, awayStart, away);
    // Read after both waves, so the peak covers the sign-in as well as the presence change.
    const qint64 peakRss = peakRssKiB();

    std::printf("roster bench: %d contacts, %d-byte avatars\n", contacts, avatarBytes);
    std::printf("%-18s %12s %12s %8s %14s %10s %12s\n", "wave", "online (ms)", "settled (ms)", "pushes",
                "bytes to page", "cpu (ms)", "cpu/contact");
    for (const auto& row : {qMakePair(QStringLiteral("sign-in"), signIn), qMakePair(QStringLiteral("presence change"), away)}) {
        std::printf("%-18s %12lld %12lld %8d %14lld %10.1f %12.3f\n", qPrintable(row.first), row.second.onlineMs,
                    row.second.settledMs, row.second.pushes, row.second.pushBytes, row.second.cpuMs,
                    row.second.cpuMs / contacts);
    }
    std::printf("peak RSS: %lld KiB (before the client: %lld KiB)\n", peakRss, baseRss);

    alice.stop();
    // Closing the pipe is the child's signal to end; alice has stopped by then, so the contacts
    // going offline add no work for her.
    peers.closeWriteChannel();
    peers.waitForFinished(10000);
    // The table is printed in either case, but a wave that timed out makes the exit code 1.
    return signIn.settledMs >= 0 && away.settledMs >= 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Tested before the usage check, which would refuse the child's four arguments as too many.
    if (args.value(1) == QLatin1String("--peers") && args.size() == 5)
        return runPeers(args.value(2).toInt(), args.value(3).toInt(), args.value(4).toInt());
    // A contact count that is not a number reads as 0 and is refused along with negative ones.
    if (args.size() > 3 || (args.size() > 1 && args.value(1).toInt() <= 0)) {
        std::fprintf(stderr, "usage: bench_roster [contacts (500)] [avatar bytes (4096)]\n");
        return 2;
    }
    const int contacts = args.size() > 1 ? args.value(1).toInt() : 500;
    const int avatarBytes = args.size() > 2 ? args.value(2).toInt() : 4096;
    return runBench(args.value(0), contacts, avatarBytes);
}
