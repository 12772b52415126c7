/*
 * Checks that the resources compiled into the program are found under their ":/" paths with the
 * expected content, and that the classes handed to the page are known to Qt's meta type system.
 * Text resources go through read() and are compared as bytes, JSON or HTML, while pictures are
 * decoded by QImage or QIcon. The slots share no state and can run in any order, since
 * scriptTypes() does its own registration before it looks the types up.
 */
#include "bridge/ScriptTypes.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QTextDocument>
#include <QtTest>

// What the program carries in its resource bundle, and the engine types the page receives.
class tst_ResourceBundle : public QObject {
    Q_OBJECT
private:
    // Returns empty bytes both for a path that cannot be opened and for a resource of zero length,
    // so a caller that expects emptiness has to prove existence some other way.
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void environmentFiles()
    {
        // entryList() sorts by name, which makes the fixed order below valid. The whole list is
        // compared, so a configuration added to the folder fails here until it is listed too.
        const QStringList files = QDir(QStringLiteral(":/Configs/")).entryList(QDir::Files);
        QCOMPARE(files, (QStringList{"preConfig.cfg", "proConfig.cfg", "qa1Config.cfg", "qa2Config.cfg"}));

        // Missing or malformed JSON gives an empty object, so it shows up as a failed comparison
        // of values.
        const QJsonObject live = QJsonDocument::fromJson(read(":/Configs/proConfig.cfg")).object();
        QCOMPARE(live.value("env").toString(), QStringLiteral("live"));
        QCOMPARE(live.value("ReleaseBranch").toString(), QStringLiteral("HalvorenProd"));
        QCOMPARE(live.value("BrowserProvider").toString(), QStringLiteral("Keycloak"));
        const QJsonObject uat = QJsonDocument::fromJson(read(":/Configs/preConfig.cfg")).object();
        QCOMPARE(uat.value("env").toString(), QStringLiteral("uat"));
        QCOMPARE(uat.value("JSDebug").toBool(), true);
        // An absent key, a value that is not a string and an empty string all read as empty here.
        // The key doubles as the failure message.
        for (const QJsonObject& environment : {live, uat})
            for (const char* key : {"XMPP", "MiddleTier", "WebApp", "K7", "ReleaseNotesUrl"})
                QVERIFY2(!environment.value(QLatin1String(key)).toString().isEmpty(), key);
        // The two empty files name no environment.
        QVERIFY(QFile::exists(":/Configs/qa1Config.cfg"));
        QCOMPARE(read(":/Configs/qa1Config.cfg"), QByteArray());
        QCOMPARE(read(":/Configs/qa2Config.cfg"), QByteArray());
    }

    void changelogAndCredits()
    {
        // The document drops the markup, so the opening words are checked as a reader sees them.
        // The colour exists only in the markup and is looked for in the raw bytes.
        QTextDocument changelog;
        changelog.setHtml(QString::fromUtf8(read(":/changelog.html")));
        QVERIFY(changelog.toPlainText().startsWith(QLatin1String("Unable to get latest change log")));
        QVERIFY(read(":/changelog.html").contains("#F4F4F4"));
        QVERIFY(read(":/credits.txt").contains("Halvoren"));
    }

    void images_data()
    {
        // The path serves as the row name too, so a failure names the picture.
        QTest::addColumn<QString>("path");
        for (const char* path : {":/images/halvoren.logo.ico", ":/images/hv-icon.png", ":/images/halvoren-logo-white.png",
                                 ":/images/transfers-cloud.png", ":/images/menu-close.png",
                                 ":/images/frontend/hv-dialog-icon-alert.png",
                                 ":/images/frontend/hv-dialog-icon-contact-info.png",
                                 ":/images/frontend/hv-dialog-icon-security.png",
                                 ":/images/frontend/hv-dialog-icon-transfer.png",
                                 ":/images/frontend/hv-dialog-icon-trash.png",
                                 // the page reaches its images by relative paths from /frontend
                                 ":/frontend/images/frontend/hv-dialog-icon-alert.png"})
            QTest::newRow(path) << QString::fromLatin1(path);
    }

    void images()
    {
        QFETCH(QString, path);
        // The image is null when the path is missing and also when no image plugin can decode the
        // data.
        const QImage image(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QVERIFY(image.width() >= 16);
    }

    void pageIcons()
    {
        // Fetched by the page as text through the images route and put inline.
        for (const char* name : {"send", "transfers", "contacts", "settings"}) {
            // Only the end is trimmed: a final newline is accepted, but an XML declaration or a
            // space before the svg tag fails.
            const QByteArray svg = read(QStringLiteral(":/images/%1.svg").arg(QLatin1String(name)));
            QVERIFY2(svg.startsWith("<svg") && svg.trimmed().endsWith("</svg>"), name);
        }
        QVERIFY(QIcon(":/images/halvoren.logo.ico").availableSizes().contains(QSize(16, 16)));
    }

    void scriptTypes()
    {
        // QMetaType::type() finds a name only once it is registered, so this has to come before
        // the loop.
        ScriptTypes::registerScriptTypes();
        for (const char* name :
             {"AddOrInviteUsersRequest", "CheckUpdateRequest", "CountryListRequest", "AuthSourcesListRequest",
              "UserPlansRequest", "ResetUserPassword", "ChangeUserPassword", "UserInfoRequest", "K7GetDestinationsRequest",
              "K7ListProjectsRequest", "K7ListProjectFoldersRequest", "K7GetProjectRequest", "K7ListFolderRequest",
              "K7GetFolderRequest", "K7GetAssetRequest", "K7GetFileRequest", "NetworkTest", "PerformanceTestSession"}) {
            // Objects of the class travel through the web channel as results of invokables.
            const int type = QMetaType::type(QByteArray(name) + '*');
            QVERIFY2(type != QMetaType::UnknownType, name);
            // The flag is set only for pointers to classes derived from QObject. It is checked
            // before the meta object is used, and the class name then shows that the name was not
            // registered for another class.
            QVERIFY2(QMetaType::typeFlags(type) & QMetaType::PointerToQObject, name);
            QCOMPARE(QByteArray(QMetaType::metaObjectForType(type)->className()), QByteArray(name));
        }
    }
};

QTEST_MAIN(tst_ResourceBundle)
#include "tst_ResourceBundle.moc"
