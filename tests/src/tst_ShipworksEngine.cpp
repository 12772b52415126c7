/*
 * Checks the lifetime of the engine and of the process-wide instance: create() registers an
 * engine, a later create() replaces it, and destruction unregisters it only while it is the
 * current one. It also checks that the environment is read from the folder given to create() and
 * that S3 part counts follow it. Each test must leave no engine behind, because
 * createAndInstance() expects none at its start.
 */
#include "S3Utils.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "shipworks_impl.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// JSON written with single quotes, which moc reads more reliably than raw strings.
QByteArray jsonText(const char* text)
{
    QByteArray json(text);
    return json.replace('\'', '"');
}
}

class tst_ShipworksEngine : public QObject {
    Q_OBJECT
private slots:
    void createAndInstance()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            // The block closes the file, which flushes it to disk before create() reads the
            // folder.
            QFile config(dir.filePath("Config.cfg"));
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write(jsonText("{'MiddleTier': 'https://mt.user.test'}"));
        }
        QCOMPARE(shipworks::instance(), nullptr);

        std::unique_ptr<shipworks> engine(shipworks::create("live", dir.path()));
        QVERIFY(engine);
        QCOMPARE(shipworks::instance(), engine.get());
        QVERIFY(!engine->isEnvironmentLoaded());
        QVERIFY(!engine->isEnvironmentFailed());

        // The environment is built from the data folder given to create().
        shipworks_env* env = engine->env();
        QVERIFY(env);
        QCOMPARE(env->dataLocation(), dir.path());
        QVERIFY(env->configurationOverridden());
        QCOMPARE(env->middleTierUrl(), QString("https://mt.user.test"));

        auto* impl = dynamic_cast<shipworks_impl*>(engine.get());
        QVERIFY(impl);
        QVERIFY(impl->networkManager());
        QCOMPARE(impl->networkManager()->parent(), nullptr);
        QCOMPARE(impl->dataLocation(), dir.path());

        engine.reset();
        QCOMPARE(shipworks::instance(), nullptr);
    }

    void laterEngineReplacesTheInstance()
    {
        QTemporaryDir dir;
        std::unique_ptr<shipworks> first(shipworks::create("live", dir.path()));
        std::unique_ptr<shipworks> second(shipworks::create("live", dir.path()));
        QCOMPARE(shipworks::instance(), second.get());
        // Destroying the older engine leaves the current one in place.
        first.reset();
        QCOMPARE(shipworks::instance(), second.get());
        second.reset();
        QCOMPARE(shipworks::instance(), nullptr);
    }

    void partCountFollowsTheEnvironment()
    {
        QTemporaryDir dir;
        {
            QFile config(dir.filePath("Config.cfg"));
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write(jsonText("{'s3Config': {'maxSinglepartSize': 1000, 'defaultPartSize': 300},"
                                  " 'maxHTTPSegmentsPerFile': 3}"));
        }
        // Has to stay alive though it is not mentioned again: the calls below receive no
        // environment of their own.
        std::unique_ptr<shipworks> engine(shipworks::create("live", dir.path()));
        // The single-part limit is inclusive: 1000 bytes still go in one part.
        QCOMPARE(S3Utils::partsRequiredForFile(true, 1000), 1);
        // 1001 bytes in parts of 300 would make four, but the count is capped at the three
        // segments configured above.
        QCOMPARE(S3Utils::partsRequiredForFile(true, 1001), 3);
        QCOMPARE(S3Utils::partsRequiredForFile(true, 100000), 3);
        // With false as first argument the same size stays in one part, whatever the limits say.
        QCOMPARE(S3Utils::partsRequiredForFile(false, 100000), 1);
    }
};

QTEST_GUILESS_MAIN(tst_ShipworksEngine)
#include "tst_ShipworksEngine.moc"
