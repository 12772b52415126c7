#pragma once

// Shared by the middle-tier tests: the stand-in with its middle-tier routes, engines pointed at
// it, built-in environments registered at run time, and a capture of the log lines.

#include "MiddleTierRoutes.h"
#include "Networking/MTServices/MTAnswerWatch.h"
#include "ServiceStandIn.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLibraryInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QResource>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace mtfixture {

const int waitMs = 30000;

inline bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

// Every message written while it lives, as the log handler would get its text.
class LogCapture {
public:
    LogCapture()
    {
        QMutexLocker locker(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList all() const
    {
        QMutexLocker locker(&mutex());
        return lines();
    }
    QStringList matching(const QString& part) const { return all().filter(part); }
    void clear()
    {
        QMutexLocker locker(&mutex());
        lines().clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            QMutexLocker locker(&mutex());
            lines().append(message);
        }
        if (previous())
            previous()(type, context, message);
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

// A short silence limit for the middle-tier exchanges started while it lives.
class AnswerLimit {
public:
    explicit AnswerLimit(int ms) { MTAnswerWatch::setLimitMs(ms); }
    ~AnswerLimit() { MTAnswerWatch::setLimitMs(0); }
    AnswerLimit(const AnswerLimit&) = delete;
    AnswerLimit& operator=(const AnswerLimit&) = delete;
};

// Waits on requests that delete themselves once finished.
class RequestWaits {
public:
    // Starts the request and waits for its result and its deletion.
    template <typename Request>
    static bool run(Request* request, QSignalSpy& spy)
    {
        const QPointer<QObject> guard(request);
        request->start();
        if (spy.isEmpty() && !spy.wait(waitMs))
            return false;
        return waitDeleted(guard);
    }

    // Deferred deletions run only in an event loop of their own level.
    static bool waitDeleted(const QPointer<QObject>& guard)
    {
        if (guard.isNull())
            return true;
        QEventLoop loop;
        QObject::connect(guard.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        loop.exec();
        return guard.isNull();
    }
};

class MiddleTierFixture : public RequestWaits {
public:
    std::unique_ptr<ServiceStandIn> standIn;
    MiddleTierRoutes routes;
    QList<QSslCertificate> testCa;

    // Starts the stand-in and makes its test CA trusted by the engine's exchanges.
    bool start()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
        standIn = std::make_unique<ServiceStandIn>();
        if (!standIn->start())
            return false;
        routes.install(*standIn);
        testCa = QSslCertificate::fromData(standIn->caCertificatePem());
        shipworks_impl::addTestCaCertificates(testCa);
        return !testCa.isEmpty();
    }

    void stop()
    {
        if (standIn)
            standIn->stop();
    }

    // Before every case: nothing recorded, scripted or changed on the stand-in.
    void reset()
    {
        standIn->clearRequests();
        standIn->clearScripts();
        routes.reset();
    }

    // The one request the stand-in received since the last reset, or an empty record.
    RecordedRequest onlyRequest() const
    {
        const QList<RecordedRequest> received = standIn->requests();
        return received.size() == 1 ? received.first() : RecordedRequest();
    }

    QString baseUrl(const QByteArray& scheme) const
    {
        return scheme == "https" ? standIn->httpsUrl() : standIn->httpUrl();
    }

    // A data folder whose "Config.cfg" points the engine at the stand-in; the extra text holds
    // further members of the same object, each with its leading comma.
    static std::unique_ptr<QTemporaryDir> dataFolder(const QString& middleTier,
                                                     const QByteArray& extraConfig = QByteArray())
    {
        auto folder = std::make_unique<QTemporaryDir>();
        if (!folder->isValid())
            return nullptr;
        const QByteArray config = "{\"MiddleTier\": \"" + middleTier.toUtf8() + "\"" + extraConfig + "}";
        if (!writeFile(folder->filePath(QStringLiteral("Config.cfg")), config))
            return nullptr;
        return folder;
    }

    // Built-in environments whose own middle tier is the stand-in: "mtbuild" over HTTPS and
    // "mtplain" over plain HTTP. Their port is known only now, so the resource is compiled here.
    bool registerBuiltInEnvironments(QTemporaryDir& folder) const
    {
        if (!QDir(folder.path()).mkpath(QStringLiteral("Configs")))
            return false;
        const QByteArray https = "{\"env\": \"mtbuild\", \"MiddleTier\": \"" + standIn->httpsUrl().toUtf8() + "\"}";
        const QByteArray plain = "{\"env\": \"mtplain\", \"MiddleTier\": \"" + standIn->httpUrl().toUtf8() + "\"}";
        const QByteArray qrc = "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">"
                               "<file>Configs/mtbuild.cfg</file><file>Configs/mtplain.cfg</file>"
                               "</qresource></RCC>";
        if (!writeFile(folder.filePath(QStringLiteral("Configs/mtbuild.cfg")), https)
            || !writeFile(folder.filePath(QStringLiteral("Configs/mtplain.cfg")), plain)
            || !writeFile(folder.filePath(QStringLiteral("environments.qrc")), qrc))
            return false;
        const QString output = folder.filePath(QStringLiteral("environments.rcc"));
        QProcess rcc;
        rcc.setWorkingDirectory(folder.path());
        rcc.start(QLibraryInfo::location(QLibraryInfo::BinariesPath) + QStringLiteral("/rcc"),
                  {QStringLiteral("-binary"), folder.filePath(QStringLiteral("environments.qrc")),
                   QStringLiteral("-o"), output});
        if (!rcc.waitForFinished(waitMs) || rcc.exitStatus() != QProcess::NormalExit || rcc.exitCode() != 0)
            return false;
        return QResource::registerResource(output);
    }
};

// An engine over a data folder of its own; used like the pointer it holds.
class StandInEngine {
public:
    std::unique_ptr<QTemporaryDir> data;

    // Replaces the engine by one of the given environment whose selected middle tier is the
    // given one; false when its data folder could not be made.
    bool create(const QString& middleTier, const QString& envName = QStringLiteral("live"),
                const QByteArray& extraConfig = QByteArray())
    {
        m_engine.reset();
        data = MiddleTierFixture::dataFolder(middleTier, extraConfig);
        if (!data)
            return false;
        m_engine.reset(shipworks::create(envName, data->path()));
        return true;
    }

    shipworks* get() const { return m_engine.get(); }
    shipworks* operator->() const { return m_engine.get(); }
    explicit operator bool() const { return bool(m_engine); }
    void reset() { m_engine.reset(); }

    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }

private:
    std::unique_ptr<shipworks> m_engine;
};

// Trusts the system's CAs only, for the time it lives.
class WithoutTestCa {
public:
    WithoutTestCa()
        : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration plain = m_saved;
        plain.setCaCertificates(QSslConfiguration::systemCaCertificates());
        QSslConfiguration::setDefaultConfiguration(plain);
    }
    ~WithoutTestCa() { QSslConfiguration::setDefaultConfiguration(m_saved); }
    WithoutTestCa(const WithoutTestCa&) = delete;
    WithoutTestCa& operator=(const WithoutTestCa&) = delete;

private:
    QSslConfiguration m_saved;
};

} // namespace mtfixture
