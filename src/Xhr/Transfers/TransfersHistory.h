#pragma once

#include "Xhr/Transfers/TransferSite.h"
#include "utils/shipworks_global.h"

#include <QDjangoMetaModel.h>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariantList>

// The signed-in user's history database: the file history/<user>/transfers under the data folder,
// on a connection of its own, made the ORM's database, with the schema checked and upgraded.
// GUI thread only.
class SHIPWORKS_AUTOTEST_EXPORT TransfersHistory : public QObject {
    Q_OBJECT

public:
    static constexpr int LargeHistoryRows = 500;

    explicit TransfersHistory(QObject* parent = nullptr);
    ~TransfersHistory() override;

    QString connectionName() const { return m_connectionName; }

    // Enters (creating) the user's history folder and opens the file there. The folder of the id
    // earlier versions wrote for the user is taken over; a history file left there because the
    // folder holds one too is opened where it lies (a journal beside it played back), has its
    // transfers taken in, and is removed; when it cannot be, both files stay as they were.
    bool open(const QString& dataLocation, const QString& jabberId);
    // Opens the file at path, creating or upgrading its schema. On failure dbError has been
    // emitted and nothing is open.
    bool openFile(const QString& path);
    bool isOpen() const;
    // Writes the pending deferred saves, then closes.
    void close();
    // More than 500 stored uploads or more than 500 stored downloads.
    bool isLarge() const;

signals:
    void dbError(QSqlError i_error);

private:
    // Takes the transfers of the history file at path into the open one and removes the file;
    // when it cannot be removed, the transfers are taken out again. True when it was taken in.
    bool takeIn(const QString& path);
    // Copies the transfers of the history file at path that the open one lacks (by unique id),
    // each with its files, under new row numbers; all or nothing. added gets the new rows' ids
    // by table.
    bool copyIn(const QString& path, QHash<QString, QVariantList>& added);
    bool copyTransfers(const QString& table, const QString& linkTable, QHash<QString, QVariantList>& added);
    // The database file and whatever companion files of it are left.
    static bool removeDatabase(const QString& path);
    bool removeRows(const QHash<QString, QVariantList>& added);
    bool openDb();
    bool checkDbVersion(bool fresh);
    void reportError(const QString& text);

    QString m_connectionName;
    QSqlDatabase m_db;
    QDjangoMetaModel m_dbVersionModel;
};
