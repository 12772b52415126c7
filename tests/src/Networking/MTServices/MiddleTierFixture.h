#pragma once

// Shared by the middle-tier tests: the stand-in with its middle-tier routes, engines pointed at
// it, built-in environments registered at run time, and a capture of the log lines.

#include "MiddleTierRoutes.h"
#include "ServiceStandIn.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QResource>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>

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

class MiddleTierFixture {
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

    QString baseUrl(const QByteArray& scheme) const
    {
        return scheme == "https" ? standIn->httpsUrl() : standIn->httpUrl();
    }

    // A data folder whose "Config.cfg" points the engine at the stand-in.
    static std::unique_ptr<QTemporaryDir> dataFolder(const QString& middleTier)
    {
        auto folder = std::make_unique<QTemporaryDir>();
        if (!folder->isValid())
            return nullptr;
        const QByteArray config = "{\"MiddleTier\": \"" + middleTier.toUtf8() + "\"}";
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
