#include "BrowserStand.h"

#include "KeyringSession.h"
#include "PrivateTrustStore.h"
#include "XDisplaySession.h"
#include "Networking/XMPP/JabberID.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {
// The messaging server's test authority is trusted in a mount namespace of this process alone; it
// must exist before any thread starts.
const bool privateTrust = PrivateTrustStore::enter();
} // namespace

BrowserStand::BrowserStand() = default;

BrowserStand::~BrowserStand()
{
    stop();
}

// An empty string means nothing is lacking; otherwise the first lack found is named. start() does
// not repeat these checks, so ask here before calling it.
QString BrowserStand::missing()
{
    if (!XDisplaySession::available())
        return QStringLiteral("Xvfb or trayer is not installed");
    if (!ProsodyServer::available())
        return QStringLiteral("prosody is not installed");
    if (!KeyringSession::available())
        return QStringLiteral("gnome-keyring is not installed");
    if (!privateTrust)
        return QStringLiteral("no private mount namespace (needs root)");
    return QString();
}

// The result is false in every case, so a caller can store its reason and leave in one statement.
bool BrowserStand::fail(const QString& error)
{
    m_error = error;
    return false;
}

bool BrowserStand::start()
{
    // Both names are needed: accounts live under the first, while the /config answer sends BOSH
    // clients to the second.
    if (!m_authority.generate(m_certificates.path(), {QStringLiteral("halvoren.com"), QStringLiteral("localhost")}))
        return fail(m_authority.errorString());
    QString error;
    if (!PrivateTrustStore::trust({m_authority.caCertificatePem()}, &error))
        return fail(error);
    ProsodyServer::Options options;
    options.certificatePath = m_authority.serverCertificatePath();
    options.keyPath = m_authority.serverKeyPath();
    // The user directory the add-or-invite view looks people up in.
    options.searchComponent = XMPP_SEARCH_SERVER;
    if (!m_prosody.start(options))
        return fail(m_prosody.errorString());
    m_routes.install(m_service.standIn);
    m_signIns.install(m_service.standIn);
    // The ports are read from the running server, so this answer cannot be set before
    // m_prosody.start() has succeeded.
    m_routes.setAnswer("GET", "/config", 200,
                       "{\"XMPP\": \"127.0.0.1\", \"XmppBosh\": \"localhost\", \"XmppDefaultPort\": "
                           + QByteArray::number(m_prosody.clientPort()) + ", \"XmppFallbackPort\": "
                           + QByteArray::number(m_prosody.httpsPort()) + ", \"mtPingInterval\": -1}");
    m_routes.setAnswer("GET", "/login/sources", 200,
                       R"([{"_id": "src-1", "shortId": "halvoren", "name": "halvoren", "title": "Halvoren",)"
                       R"( "allowLogin": true, "disabled": []}])");
    if (!m_service.start(m_serviceFolder.path()))
        return fail(QStringLiteral("the stand-in did not start"));
    m_started = true;
    return true;
}

void BrowserStand::stop()
{
    if (!m_started)
        return;
    // Clearing the flag first makes a repeated call harmless, such as the destructor's after an
    // explicit stop().
    m_started = false;
    m_signIns.shutdown();
    m_service.stop();
    m_prosody.stop();
}

QByteArray BrowserStand::tokenOf(const QString& login)
{
    // Sixteen hex digits cover the first eight UTF-8 bytes of the login: "anna" gives
    // "tok-616e6e61".
    return "tok-" + login.toUtf8().toHex().left(16);
}

bool BrowserStand::addUser(const QString& login, const QString& password)
{
    QString user = userID2JabberID(login);
    user = user.left(user.indexOf(QLatin1Char('@')));
    return addUser(login, password, user);
}

bool BrowserStand::addUser(const QString& login, const QString& password, const QString& messagingAccount)
{
    const QByteArray token = tokenOf(login);
    m_signIns.addAccount(login, password, login);
    m_signIns.setAccountToken(login, token);
    // The messaging password is the token, not the password given here, which only the sign-in
    // side receives.
    if (!m_prosody.registerUser(messagingAccount, QString::fromUtf8(token)))
        return fail(m_prosody.errorString());
    return true;
}

// The automatic bucket must carry the same id as the entry in the bucket list.
QByteArray BrowserStand::engineConfig() const
{
    return "{\"MiddleTier\": \"" + m_service.standIn.httpUrl().toUtf8()
           + "\", \"buckets\": {\"buckets\": [{\"name\": \"Test\", \"_id\": \"test-bucket\"}], "
             "\"autoBucket\": {\"_id\": \"test-bucket\", \"name\": \"Test\"}}}";
}

namespace {

// prosody's file name of a roster: "%" escapes of "\\" and ".".
QString rosterFile(const QString& folder, const QString& user)
{
    QString name = user;
    name.replace(QLatin1Char('\\'), QStringLiteral("%5c")).replace(QLatin1Char('.'), QStringLiteral("%2e"));
    return folder + QStringLiteral("/data/halvoren%2ecom/roster/") + name + QStringLiteral(".dat");
}

// Matches the account name that the two-argument addUser() registers; a user added with a
// different messaging account has a roster file elsewhere.
QString userPart(const QString& login)
{
    const QString jid = userID2JabberID(login);
    return jid.left(jid.indexOf(QLatin1Char('@')));
}

} // namespace

bool BrowserStand::makeContacts(const QString& loginA, const QString& nameA, const QString& loginB, const QString& nameB)
{
    const QString folder = m_prosody.folder();
    // Replaces the owner's whole roster with a single contact, subscribed both ways.
    const auto write = [&](const QString& owner, const QString& contact, const QString& name) {
        const QString path = rosterFile(folder, userPart(owner));
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // The key is a Lua string, so backslashes are doubled here, whereas the file name has them
        // as "%5c": a\20b becomes a\\20b in the key and a%5c20b in the path.
        QString escaped = userPart(contact);
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        const QString text = QStringLiteral("return {\n  [false] = { version = 1 };\n  [\"%1@halvoren.com\"] = "
                                             "{ subscription = \"both\"; groups = {}; name = \"%2\" };\n};\n")
                                 .arg(escaped, name);
        return file.write(text.toUtf8()) > 0;
    };
    // Each side's file holds the other's login and display name, hence the crossed arguments.
    if (!write(loginA, loginB, nameB) || !write(loginB, loginA, nameA))
        return fail(QStringLiteral("cannot write the rosters"));
    return true;
}

QStringList BrowserStand::rosterOf(const QString& login) const
{
    QFile file(rosterFile(m_prosody.folder(), userPart(login)));
    // A roster file that cannot be opened gives the same empty list as a roster without contacts.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The keys of prosody's Lua table: ["jid"] = { ... }, with Lua's escapes in the string.
    QStringList jids;
    // Only quoted keys match, so the [false] version entry is passed over. An escaped character
    // counts as one unit, so an escaped quote does not end the key.
    const QRegularExpression key(QStringLiteral(R"re(\["((?:[^"\\]|\\.)*)"\]\s*=)re"));
    auto matches = key.globalMatch(QString::fromUtf8(file.readAll()));
    while (matches.hasNext()) {
        QString jid = matches.next().captured(1);
        // Drops the backslash of each escape and keeps the character after it, so a\\20b is read
        // back as a\20b.
        jid.replace(QRegularExpression(QStringLiteral(R"re(\\(.))re")), QStringLiteral("\\1"));
        jids << jid;
    }
    return jids;
}
