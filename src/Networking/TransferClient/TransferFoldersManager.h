#pragma once

#include "Networking/DataPath/TransferAction.h"
#include "Networking/TransferClient/ClientFile.h"
#include "utils/shipworks_global.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>

#include <map>
#include <set>

class K7FolderCreation;
class MTServices;

// Creates the K7 folders of a file's relative path, one level at a time, before the file of a
// project upload is registered. Files waiting on the same folder share its one creation. A folder
// whose creation failed may have been made all the same: the next try looks for it first, and
// takes only one that was not there before the send, never an older folder of the same name.
class SHIPWORKS_AUTOTEST_EXPORT TransferFoldersManager : public QObject {
    Q_OBJECT
public:
    struct NextFolder {
        QString name;
        QString folderPath; // below the upload's K7 root, "/" between levels
        QString parentId;
    };

    explicit TransferFoldersManager(MTServices* services);

    // Creates the next missing folder of the file's relative path below parentPath, or hands
    // the file on to registration when none is missing.
    void createFolder(ClientFilePtr file, TransferProtocol protocolWanted, QString parentPath);
    // True when the file was waiting for a folder; it then gets its outcome as aborted.
    bool abort(ClientFilePtr file);

    static NextFolder nextFolderToCreate(const ClientFilePtr& file, QString parentPath);

signals:
    void createFolderError(ClientFilePtr i_tf, int i_error, QString i_errorString);
    void registerFile(ClientFilePtr i_tf, TransferProtocol i_protocolWanted);

private:
    void folderAnswered(const QString& folderPath, TransferProtocol protocol, const QVariant& result);

    MTServices* m_services;
    std::map<QString, std::map<ClientFilePtr, int>> m_waiting;
    std::map<QString, QPointer<K7FolderCreation>> m_requests;
    // Folder paths whose last creation failed.
    std::set<QString> m_mayExist;
    // The folders of the send made in the destination the user chose, the one place where older
    // folders of the same name can be: the ids of those listed there before the first creation.
    std::map<QString, QSet<QString>> m_older;
};
