// Developer tool: builds the environment the way the engine does, with the shipped built-in
// configuration files, and prints every setting, to check a configuration by hand.
//
//   hv-envdump DATA_FOLDER [ENV_NAME]      (ENV_NAME defaults to "live")

#include "shipworks.h"
#include "shipworks_env.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QStringList>
#include <QTextStream>

#include <memory>

namespace {
// Turns a setting into one line of text. Strings get quotes so that an empty one or a trailing
// space can be seen, and so that the string "1" differs from the number 1. Maps become compact
// JSON.
QString describe(const QVariant& value)
{
    if (value.userType() == QMetaType::QVariantMap)
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    if (value.userType() == QMetaType::QString)
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    // Numbers and booleans arrive here. A type QVariant cannot convert to a string, such as a
    // QVariantList, prints as nothing.
    return value.toString();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Buffered: the text is sure to be written only when out is destroyed at the end of main, so a
    // crash on the way can lose lines already streamed.
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    // The count includes the program's name: 2 means only the folder was given, 3 means an
    // environment name as well. Any other count prints the usage to stderr and returns 2.
    if (args.size() < 2 || args.size() > 3) {
        QTextStream(stderr) << "usage: hv-envdump DATA_FOLDER [ENV_NAME]\n";
        return 2;
    }
    const QString dataFolder = args.at(1);
    const QString envName = args.size() > 2 ? args.at(2) : QStringLiteral("live");

    // The engine is declared after the application object and is therefore destroyed before it.
    // env is a plain pointer obtained from the engine, and main does not delete it.
    std::unique_ptr<shipworks> engine(shipworks::create(envName, dataFolder));
    const shipworks_env* env = engine->env();

    out << "environment: " << envName << "\n";
    out << "data folder: " << env->dataLocation() << "\n";
    // Looked up by name through the class, not through env, so it depends on the name given on the
    // command line.
    out << "built-in file: " << shipworks_env::findConfigurationFile(envName) << "\n";
    out << "Config.cfg applied: " << (env->configurationOverridden() ? "yes" : "no") << "\n";
    out << "built-in files by environment:\n";
    for (const auto& entry : env->configurationList())
        out << "  " << entry.first << " -> " << entry.second << "\n";

    out << "\nsettings (key = value [locked]):\n";
    // These are the stored values with their lock state, before any getter has handled them.
    for (const shipworks_env::SettingState& setting : env->settings())
        out << "  " << setting.key << " = " << describe(setting.value) << (setting.locked ? "  [locked]" : "")
            << "\n";

    // The same configuration seen through the getters. Comparing this part with the list above
    // shows where a getter's result differs from the stored setting.
    out << "\nas the engine reads them:\n";
    out << "  middleTierUrl = " << env->middleTierUrl() << "\n";
    out << "  buildMiddleTierUrl = " << env->buildMiddleTierUrl() << "\n";
    out << "  xmppBoshHost = " << env->xmppBoshHost() << "\n";
    out << "  isXmppEncrypt = " << (env->isXmppEncrypt() ? "true" : "false") << "\n";
    out << "  geoLocationServiceUrl = " << env->geoLocationServiceUrl() << "\n";
    out << "  creditTopupURL = " << env->creditTopupURL() << "\n";
    out << "  httpDownloadChunkSize = " << env->httpDownloadChunkSize() << "\n";
    out << "  s3BucketName = " << env->s3BucketName() << "\n";
    // Fetched once, so that the name and the id on the next line come from the same list object.
    const S3BucketList buckets = env->s3BucketList();
    out << "  autoBucket = " << buckets.getAutoBucketName() << " (" << buckets.getAutoBucketId() << ")\n";
    out << "  kelboxJabberId = " << shipworks_env::kelboxJabberId() << "\n";
    return 0;
}
