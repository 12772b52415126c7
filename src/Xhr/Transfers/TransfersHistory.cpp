#include "Xhr/Transfers/TransfersHistory.h"

#include "BuildInfo.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/FileInDownload.h"
#include "Xhr/Transfers/FileInUpload.h"
#include "Xhr/Store/DBVersion.h"
#include "Xhr/Store/HistoryUpgrade.h"
#include "Xhr/Transfers/TransferFile.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/Upload.h"
#include "utils/PathUtils.h"

#include <QDebug>
#include <QDir>
#include <QDjango.h>
#include <QFileInfo>
#include <QSqlQuery>
#include <QUuid>

TransfersHistory::TransfersHistory(QObject* parent)
    : QObject(parent), m_connectionName(QUuid::createUuid().toString())
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

TransfersHistory::~TransfersHistory()
{
    close();
    // The ORM keeps the database it was given; the connection stays registered while it does.
    if (QDjango::database().connectionName() == m_connectionName)
        return;
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool TransfersHistory::open(const QString& dataLocation, const QString& jabberId)
{
    QDir dir;
    if (!openHistoryDir(dir, dataLocation, jabberId)) {
        emit dbError(QSqlError(QStringLiteral("failed to change to directory to store transfers history"), QString(),
                               QSqlError::NoError));
        return false;
    }
    return openFile(dir.absoluteFilePath(QStringLiteral("transfers")));
}

bool TransfersHistory::openFile(const QString& path)
{
    close();
    const bool fresh = !QFileInfo::exists(path);
    m_db.setDatabaseName(path);
    if (!openDb())
        return false;
    if (!checkDbVersion(fresh)) {
        m_db.close();
        return false;
    }
    return true;
}

bool TransfersHistory::isOpen() const
{
    return m_db.isOpen();
}

void TransfersHistory::close()
{
    if (!m_db.isOpen())
        return;
    HVDjangoModelProxy::saveAll();
    m_db.close();
}

bool TransfersHistory::isLarge() const
{
    return TransferSite::countDownloads() > LargeHistoryRows || TransferSite::countUploads() > LargeHistoryRows;
}

bool TransfersHistory::openDb()
{
    qDebug() << "TransfersHistory::openDb";
    // The ORM cannot forget its models; registering the same classes again replaces them.
    if (!m_db.open()) {
        qWarning() << "TransfersHistory::openDb: failed to open the database";
        emit dbError(QSqlError(m_db.lastError().text(), QString(), QSqlError::NoError));
        return false;
    }
    QDjango::setDatabase(m_db);
    m_dbVersionModel = QDjango::registerModel<DBVersion>();
    QDjango::registerModel<Upload>();
    QDjango::registerModel<Download>();
    QDjango::registerModel<TransferFile>();
    QDjango::registerModel<FileInUpload>();
    QDjango::registerModel<FileInDownload>();
    return true;
}

bool TransfersHistory::checkDbVersion(bool fresh)
{
    const QString build = QString::fromLatin1(BuildInfo::Version);
    if (fresh) {
        DBVersion version;
        version.setVersion(DBVersion::Current);
        version.setBuild(build);
        if (!QDjango::createTables() || !HVDjangoModelProxy::save(&version)) {
            reportError(QStringLiteral("The transfer history could not be created at %1.").arg(m_db.databaseName()));
            return false;
        }
        return true;
    }

    int oldVersion = 0;
    QVariant rowId;
    QString oldBuild;
    QSqlQuery query(m_db);
    if (query.exec(QStringLiteral("SELECT id, version, build FROM dbversion LIMIT 1")) && query.next()) {
        rowId = query.value(0);
        oldVersion = query.value(1).toInt();
        oldBuild = query.value(2).toString();
    }
    query.finish();

    if (oldVersion > DBVersion::Current) {
        qWarning() << "Running an earlier version with a newer DB. DB is version" << oldVersion << "but version"
                   << DBVersion::Current << "expected.";
        return true;
    }
    if (oldVersion == DBVersion::Current) {
        if (oldBuild != build) {
            QSqlQuery update(m_db);
            update.prepare(QStringLiteral("UPDATE dbversion SET build = ? WHERE id = ?"));
            update.addBindValue(build);
            update.addBindValue(rowId);
            if (!update.exec())
                qWarning() << "TransfersHistory: the version row could not be updated:" << update.lastError().text();
        }
        return true;
    }

    qWarning() << "database schema will be updated.";
    HistoryUpgrade upgrade(m_db);
    if (upgrade.run(oldVersion))
        return true;
    qCritical() << "TransfersHistory: upgrading" << m_db.databaseName() << "from schema version" << oldVersion
                << "failed, the file was left unchanged:" << upgrade.errorText();
    reportError(QStringLiteral("The transfer history at %1 could not be upgraded and was left unchanged: %2")
                    .arg(m_db.databaseName(), upgrade.errorText()));
    return false;
}

void TransfersHistory::reportError(const QString& text)
{
    emit dbError(QSqlError(text, QString(), QSqlError::NoError));
}
