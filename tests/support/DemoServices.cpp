#include "DemoServices.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QtTest>

namespace {
// Limits for the log excerpt in a failure message: the number of lines, and the bytes shown of
// each.
const int logEndLines = 40;
const int logLineChars = 300;
} // namespace

QProcessEnvironment DemoServices::environmentFor(const QString& runFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BUILD_DIR"), qEnvironmentVariable("HV_BINARY_DIR"));
    environment.insert(QStringLiteral("HV_RUN_DIR"), runFolder);
    return environment;
}

QString DemoServices::scriptPath()
{
    return qEnvironmentVariable("HV_SOURCE_DIR") + QStringLiteral("/scripts/run");
}

// The services count as ready once the config file exists, so one left in the folder from before
// ends the wait at once. The wait also ends early if the script exits. After a timeout the script
// is still running and stop() has to end it.
bool DemoServices::start(const QString& runFolder, int timeoutMs)
{
    m_runFolder = runFolder;
    m_said.clear();
    m_script.setProcessEnvironment(environmentFor(runFolder));
    m_script.setProcessChannelMode(QProcess::MergedChannels);
    m_script.start(QStringLiteral("bash"), {scriptPath(), QStringLiteral("--services")});
    if (!m_script.waitForStarted()) {
        m_error = m_script.errorString();
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    while (!QFile::exists(configFile())) {
        if (m_script.state() == QProcess::NotRunning || deadline.hasExpired()) {
            m_error = QStringLiteral("the demo's services did not start: ") + output();
            return false;
        }
        // Runs the event loop, through which QProcess notices that the script has ended and
        // collects its output.
        QTest::qWait(100);
    }
    return true;
}

// Ends the prosody started by startProsodyAgain() as well, since the script did not start that
// one. Each process is first asked to end and killed only after its time is up; a killed script
// gets no chance to clean up. At worst this takes 50 seconds (10 + 5 + 30 + 5).
void DemoServices::stop()
{
    if (m_prosody.state() != QProcess::NotRunning) {
        m_prosody.terminate();
        if (!m_prosody.waitForFinished(10000)) {
            m_prosody.kill();
            m_prosody.waitForFinished(5000);
        }
    }
    if (m_script.state() == QProcess::NotRunning)
        return;
    m_script.terminate();
    if (!m_script.waitForFinished(30000)) {
        m_script.kill();
        m_script.waitForFinished(5000);
    }
}

QByteArray DemoServices::engineConfig() const
{
    QFile file(configFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray DemoServices::caPem() const
{
    QFile ca(m_runFolder + QStringLiteral("/services/xmpp/ca.pem"));
    return ca.open(QIODevice::ReadOnly) ? ca.readAll() : QByteArray();
}

QString DemoServices::serviceInfo(const QString& key) const
{
    QFile info(m_runFolder + QStringLiteral("/services/service.info"));
    if (!info.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : info.readAll().split('\n')) {
        // The '=' belongs to the match, so "http" does not find a line "https=...". For "pid=4711"
        // the value starts at 3 + 1 = 4. The first matching line wins. Keys must be ASCII, as the
        // offset counts characters and the line holds bytes.
        if (line.startsWith(key.toUtf8() + '='))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return QString();
}

QByteArray DemoServices::standInCaPem() const
{
    QFile ca(serviceInfo(QStringLiteral("ca")));
    return ca.open(QIODevice::ReadOnly) ? ca.readAll() : QByteArray();
}

QString DemoServices::standInUrl() const
{
    return serviceInfo(QStringLiteral("http"));
}

qint64 DemoServices::standInPid() const
{
    return serviceInfo(QStringLiteral("pid")).toLongLong();
}

int DemoServices::armStorageFault(const QByteArray& fault)
{
    return standInRequest("POST", QStringLiteral("/stand-in/s3/part-faults"), fault, nullptr);
}

int DemoServices::setStorageFileIdLength(int length)
{
    return standInRequest("POST", QStringLiteral("/stand-in/s3/file-ids"),
                          "{\"length\": " + QByteArray::number(length) + '}', nullptr);
}

// The route is put into the JSON text as it is, so it must not contain quotes or backslashes.
// answerLate() builds its body with QJsonObject, which escapes them.
int DemoServices::refusePeople(const QByteArray& route, int status)
{
    return standInRequest("POST", QStringLiteral("/stand-in/people/refusals"),
                          "{\"route\": \"" + route + "\", \"status\": " + QByteArray::number(status) + '}', nullptr);
}

QVariantMap DemoServices::storageCounts()
{
    QByteArray body;
    if (standInRequest("GET", QStringLiteral("/stand-in/s3/counts"), QByteArray(), &body) != 200)
        return QVariantMap();
    return QJsonDocument::fromJson(body).object().toVariantMap();
}

int DemoServices::answerLate(const QByteArray& method, const QString& path, int ms, int count)
{
    const QJsonObject body{{QStringLiteral("method"), QString::fromLatin1(method)},
                           {QStringLiteral("path"), path},
                           {QStringLiteral("ms"), ms},
                           {QStringLiteral("count"), count}};
    return standInRequest("POST", QStringLiteral("/stand-in/answers/late"), QJsonDocument(body).toJson(), nullptr);
}

QVariantMap DemoServices::transferRegistrations()
{
    QByteArray body;
    if (standInRequest("GET", QStringLiteral("/stand-in/registrations"), QByteArray(), &body) != 200)
        return QVariantMap();
    return QJsonDocument::fromJson(body).object().toVariantMap();
}

// Returns -1 when the request fails and also when the answer has no such number, so 0 really means
// that no mail was counted.
int DemoServices::newTransferMails()
{
    QByteArray body;
    if (standInRequest("GET", QStringLiteral("/stand-in/mails"), QByteArray(), &body) != 200)
        return -1;
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("newTransfer")).toInt(-1);
}

qint64 DemoServices::prosodyPid() const
{
    QFile file(m_runFolder + QStringLiteral("/services/prosody/prosody.pid"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

bool DemoServices::startProsodyAgain(int timeoutMs)
{
    const QString folder = m_runFolder + QStringLiteral("/services/prosody");
    // Has to be read before the start: the pid file of the earlier process may still be there. If
    // it says 4321, the loop below waits until another number appears. A missing or still empty
    // file reads as 0 and is passed over as well.
    const qint64 before = prosodyPid();
    m_prosody.setProcessChannelMode(QProcess::MergedChannels);
    m_prosody.setStandardOutputFile(folder + QStringLiteral("/prosody.out"), QIODevice::Append);
    m_prosody.start(QStringLiteral("prosody"), {QStringLiteral("--config"), folder + QStringLiteral("/prosody.cfg.lua")});
    if (!m_prosody.waitForStarted(10000)) {
        m_error = QStringLiteral("prosody did not start again: ") + m_prosody.errorString();
        return false;
    }
    // It writes its pid file once it runs with its ports open.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && m_prosody.state() == QProcess::Running) {
        const qint64 pid = prosodyPid();
        if (pid != 0 && pid != before)
            return true;
        QTest::qWait(100);
    }
    m_error = QStringLiteral("prosody did not come back");
    return false;
}

// Blocks the caller but keeps the event loop running, so other events are handled meanwhile.
// Returns the HTTP status, error codes such as 404 included, 0 if the request ended without an
// HTTP answer, and -1 after 30 seconds without an end. In the last case answer is left untouched.
int DemoServices::standInRequest(const QByteArray& method, const QString& path, const QByteArray& body,
                                 QByteArray* answer)
{
    QNetworkAccessManager manager;
    // Keeps the request away from any proxy set for the whole application.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(standInUrl() + path));
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    // A reply that finished before the spy was connected will not signal again, so its state is
    // asked first.
    const bool finished = reply->isFinished() || done.wait(30000);
    const int status = finished ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : -1;
    if (answer && finished)
        *answer = reply->readAll();
    delete reply;
    if (status <= 0)
        failIfStandInEnded();
    return status;
}

void DemoServices::failIfStandInEnded()
{
    const QString ended = standInEnd();
    // qFail() records the failure but does not leave the function: the caller still gets its
    // status and goes on.
    if (!ended.isEmpty())
        QTest::qFail(qPrintable(ended), __FILE__, __LINE__);
}

QString DemoServices::standInEnd()
{
    const QUrl url(standInUrl());
    if (url.port() <= 0)
        return QString(); // not started
    QTcpSocket probe;
    probe.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (probe.waitForConnected(5000))
        return QString();
    return QStringLiteral("the stand-in of the hosted service has ended (%1: %2); the end of its log:\n%3")
        .arg(url.toString(), probe.errorString(), standInLogEnd());
}

QString DemoServices::standInLogEnd() const
{
    QFile log(m_runFolder + QStringLiteral("/services/service.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no log at %1)").arg(log.fileName());
    // Reads at most the last 48000 bytes (40 * 300 * 4), which leaves room for lines longer than
    // the part shown. For a log of 100000 bytes reading starts at 52000, probably inside a line,
    // so the first piece is dropped.
    const qint64 from = qMax<qint64>(0, log.size() - logEndLines * logLineChars * 4);
    log.seek(from);
    QList<QByteArray> lines = log.readAll().split('\n');
    if (from > 0)
        lines.removeFirst(); // begun in the middle
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QStringList shown;
    for (int i = qMax(0, lines.size() - logEndLines); i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        shown.append(QString::fromUtf8(line.left(logLineChars)) + (line.size() > logLineChars ? QStringLiteral(" [...]") : QString()));
    }
    return log.fileName() + QLatin1Char('\n') + shown.join(QLatin1Char('\n'));
}

QString DemoServices::updateProxy() const
{
    return serviceInfo(QStringLiteral("proxy"));
}

QString DemoServices::output()
{
    // readAll() takes the text out of the process, so it is gathered in m_said and each call
    // returns everything since start().
    m_said += m_script.readAll();
    return QString::fromUtf8(m_said);
}
