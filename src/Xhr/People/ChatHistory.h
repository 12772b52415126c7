#pragma once

#include "Xhr/People/HistoryItem.h"
#include "utils/shipworks_global.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The chat history of one contact: the messages in memory by time, and their file. The file is
// a Qt data stream (version 12): a header (magic number, format version) and one record per
// message, oldest first as written: its UTC time and the item's property map.
//
// A record cut short at the end of the file (the program or the disk stopped in a write) is cut
// off before the next record is appended, so the file stays readable. A record that cannot be
// read in the middle stops the load; the file then takes no further records while this object
// lives, and new messages stay in memory.
//
// A sent text that the messaging server returned is marked not delivered: its record holds
// "notDelivered" (true) and "reason" as well, which earlier versions pass over. Marking writes
// the whole file anew (a rare event), through a temporary file that replaces it.
class SHIPWORKS_AUTOTEST_EXPORT ChatHistory {
public:
    static const qint32 magicNumber = 0x38157041;
    static const qint8 formatVersion = 1;
    static const int headerSize = 5;

    // No path: the history is kept in memory only.
    explicit ChatHistory(const QString& path = QString());
    ChatHistory(const ChatHistory&) = delete;
    ChatHistory& operator=(const ChatHistory&) = delete;

    // The file of a contact's history in the user's history folder; the contact's id never
    // leaves that folder. Empty when there is no folder or no id. A file of an earlier version
    // under the contact's old name, or under an earlier id of the same contact, is taken in on
    // the way (adopt), when no other contact's new name is that old name.
    static QString pathIn(const QDir& folder, const QString& contactJid,
                          const QStringList& earlierJids = QStringList());
    // Takes the history file at earlierPath into the one at path: renamed when path has none,
    // else the records that path does not hold yet are appended there and it is removed. A record
    // is its time, direction and text; one held twice at an instant counts twice. A file that
    // cannot be read whole stays where it is; a take-in that cannot write all its records or
    // remove the earlier file leaves both files as they were and logs it. True when taken in.
    static bool adopt(const QString& earlierPath, const QString& path);
    // One name per contact id, still readable: letters, digits, ".", "@", "-" and "+" stand as
    // they are, every other byte of the id's UTF-8 (and a leading ".") as "%" and two upper-case
    // hex digits.
    static QString fileNameFor(const QString& contactJid);
    // The contact id that fileNameFor turns into this name; empty when no id gives it.
    static QString contactForFileName(const QString& name);

    QString path() const { return m_path; }

    // Reads the file; one with a wrong header is deleted, so that the next message starts anew.
    void load();
    // Adds a message and appends its record; returns the item's id and its map for the page.
    QPair<QString, QVariantMap> addItem(const QDateTime& time, bool isIncoming, const QString& text);
    // Item id to item map, oldest first.
    QVariantMap response() const;
    int size() const;
    // Marks the sent text of that id as not delivered, for the reason given, and keeps the mark
    // in the file. The item's new map for the page; empty when there is no such sent text or it
    // was marked already.
    QVariantMap markNotDelivered(const QString& itemId, const QString& reason);

private:
    void openForAppend();
    void append(const QDateTime& time, const QVariantMap& map);
    void closeAfterFailedWrite(qint64 completeSize);
    void rewrite();
    // The item's record in the file; the page's map adds the timestamp.
    static QVariantMap recordMap(const HistoryItem& item);
    static QVariantMap itemMap(const HistoryItem& item, qint64 msecs);

    QString m_path;
    QFile m_file;
    QDataStream m_stream;
    // Messages by their time in milliseconds since 1970; those of one instant in the order
    // they were added or read.
    QMap<qint64, QList<HistoryItemPtr>> m_items;
    // Where the file is to be cut before the next append, when bytes follow the last complete
    // record (or header) that make no record; -1 when none.
    qint64 m_completeSize = -1;
};
