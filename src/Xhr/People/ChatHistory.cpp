#include "Xhr/People/ChatHistory.h"

#include "utils/PathUtils.h"
#include "utils/QtJson.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

namespace {
const QDataStream::Version streamVersion = QDataStream::Qt_4_6;
const QString keyNotDelivered = QStringLiteral("notDelivered");
const QString keyReason = QStringLiteral("reason");

QString itemId(qint64 msecs, int position)
{
    return QStringLiteral("%1-%2").arg(msecs).arg(position);
}
} // namespace

ChatHistory::ChatHistory(const QString& path)
    : m_path(path)
{
    m_stream.setVersion(streamVersion);
}

QString ChatHistory::fileNameFor(const QString& contactJid)
{
    static const QByteArray hex("0123456789ABCDEF");
    const QByteArray bytes = contactJid.toUtf8();
    QString name;
    name.reserve(bytes.size());
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        const bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@'
            || c == '-' || c == '+' || (c == '.' && i > 0);
        if (literal) {
            name += QLatin1Char(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            name += QLatin1Char('%');
            name += QLatin1Char(hex.at(byte >> 4));
            name += QLatin1Char(hex.at(byte & 0xF));
        }
    }
    return name;
}

QString ChatHistory::contactForFileName(const QString& name)
{
    const QString jid = QString::fromUtf8(QByteArray::fromPercentEncoding(name.toUtf8()));
    return !name.isEmpty() && fileNameFor(jid) == name ? jid : QString();
}

QString ChatHistory::pathIn(const QDir& folder, const QString& contactJid, const QStringList& earlierJids)
{
    if (contactJid.isEmpty() || folder.path().isEmpty() || !folder.isAbsolute())
        return QString();
    const QString name = fileNameFor(contactJid);
    const QString path = folder.absoluteFilePath(name);
    QStringList earlierNames;
    for (const QString& jid : QStringList(contactJid) + earlierJids) {
        if (jid.isEmpty())
            continue;
        if (jid != contactJid)
            earlierNames << fileNameFor(jid);
        // Earlier versions named the file by sanitizeFileName, which gives ids that differ only in
        // characters it replaces one file; a name that is some contact's own is that contact's.
        const QString sanitized = sanitizeFileName(jid);
        if (!sanitized.isEmpty() && contactForFileName(sanitized).isEmpty())
            earlierNames << sanitized;
    }
    earlierNames.removeAll(name);
    earlierNames.removeDuplicates();
    for (const QString& earlierName : qAsConst(earlierNames)) {
        const QString earlierPath = folder.absoluteFilePath(earlierName);
        if (!QFileInfo(earlierPath).isFile())
            continue;
        if (!adopt(earlierPath, path)) {
            qWarning() << "ChatHistory: cannot take in the history file" << earlierName;
            // Still read where it is while the contact has no file of its own.
            if (!QFileInfo::exists(path))
                return earlierPath;
        }
    }
    return path;
}

namespace {

// What tells one record from another: its instant, its direction and its text. A mark of not
// delivered is no part of it, so a record held with its mark is held.
QString recordKey(qint64 msecs, const HistoryItem& item)
{
    return QStringLiteral("%1 %2 ").arg(msecs).arg(item.isIncoming() ? 1 : 0) + item.text();
}

// Puts the file at path back to its first size and the bytes that stood after its last record.
bool restore(const QString& path, qint64 size, const QByteArray& tail)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.resize(size) && file.seek(size)
        && file.write(tail) == tail.size() && file.flush();
}

} // namespace

bool ChatHistory::adopt(const QString& earlierPath, const QString& path)
{
    if (!QFileInfo::exists(path))
        return QFile::rename(earlierPath, path);
    ChatHistory earlier(earlierPath);
    earlier.load();
    // A record that could not be read leaves the file open; what follows it would be lost.
    if (earlier.m_file.isOpen() || !QFileInfo::exists(earlierPath))
        return !QFileInfo::exists(earlierPath);
    ChatHistory current(path);
    current.load();
    if (current.m_file.isOpen())
        return false;
    // A record is added as often as the earlier file holds it beyond today's, so that a file taken
    // in before, whole or in part, adds nothing twice.
    QHash<QString, int> held;
    for (auto it = current.m_items.cbegin(); it != current.m_items.cend(); ++it) {
        for (const HistoryItemPtr& item : it.value())
            ++held[recordKey(it.key(), *item)];
    }
    const qint64 size = QFileInfo(path).size();
    const qint64 completeSize = current.m_completeSize >= 0 ? current.m_completeSize : size;
    QByteArray tail;
    if (completeSize < size) {
        QFile torn(path);
        if (!torn.open(QIODevice::ReadOnly) || !torn.seek(completeSize))
            return false;
        tail = torn.readAll();
    }
    bool tried = false;
    bool changed = false;
    bool written = true;
    for (auto it = earlier.m_items.cbegin(); it != earlier.m_items.cend() && written; ++it) {
        for (const HistoryItemPtr& item : it.value()) {
            int& count = held[recordKey(it.key(), *item)];
            if (count > 0) {
                --count;
                continue;
            }
            if (!tried) {
                current.openForAppend();
                tried = true;
                changed = current.m_file.isOpen();
            }
            written = current.m_file.isOpen() && current.m_stream.status() == QDataStream::Ok;
            if (written)
                current.append(QDateTime::fromMSecsSinceEpoch(it.key(), Qt::UTC), recordMap(*item));
            written = written && current.m_file.isOpen();
            if (!written)
                break;
        }
    }
    current.m_stream.setDevice(nullptr);
    current.m_file.close();
    // The earlier file goes only once today's holds its records; otherwise both stay as they were
    // and the next start tries again.
    if (written && QFile::remove(earlierPath))
        return true;
    const QString failure = written ? QStringLiteral("the earlier file cannot be removed")
                                    : QStringLiteral("today's file cannot be written");
    if (!changed || restore(path, completeSize, tail))
        qWarning().noquote() << "ChatHistory: the history file" << earlierPath << "was not taken into" << path
                             << "(" + failure + "); both were left as they were";
    else
        qWarning().noquote() << "ChatHistory: the history file" << earlierPath << "was not taken into" << path
                             << "(" + failure + "), and the records added could not be taken out again";
    return false;
}

int ChatHistory::size() const
{
    int count = 0;
    for (const QList<HistoryItemPtr>& items : m_items)
        count += items.size();
    return count;
}

void ChatHistory::load()
{
    if (m_path.isEmpty() || m_file.isOpen())
        return;
    m_file.setFileName(m_path);
    if (!m_file.exists() || !m_file.open(QIODevice::ReadOnly))
        return;
    m_stream.setDevice(&m_file);
    m_stream.setVersion(streamVersion);
    qint32 magic = 0;
    qint8 version = 0;
    m_stream >> magic >> version;
    if (m_stream.status() != QDataStream::Ok || magic != magicNumber || version != formatVersion) {
        m_stream.setDevice(nullptr);
        m_stream.resetStatus();
        m_file.close();
        m_file.remove();
        return;
    }
    qint64 recordStart = m_file.pos();
    for (;;) {
        recordStart = m_file.pos();
        QDateTime time;
        QVariantMap map;
        m_stream >> time >> map;
        if (m_stream.status() != QDataStream::Ok)
            break;
        QString notDelivered;
        if (map.value(keyNotDelivered).toBool()) {
            notDelivered = map.value(keyReason).toString();
            if (notDelivered.isEmpty())
                notDelivered = QCoreApplication::translate("ChatHistory", "Not delivered.");
        }
        m_items[time.toMSecsSinceEpoch()].append(HistoryItemPtr::create(
            map.value(QStringLiteral("isIncoming")).toBool(), map.value(QStringLiteral("text")).toString(), notDelivered));
    }
    if (m_stream.status() != QDataStream::ReadPastEnd)
        return; // unreadable record: the file stays open for reading and takes nothing more
    if (recordStart < m_file.size())
        m_completeSize = recordStart;
    m_stream.setDevice(nullptr);
    m_stream.resetStatus();
    m_file.close();
}

QPair<QString, QVariantMap> ChatHistory::addItem(const QDateTime& time, bool isIncoming, const QString& text)
{
    // Records carry UTC; a time that is no time becomes now.
    const QDateTime utc = time.isValid() ? time.toUTC() : QDateTime::currentDateTimeUtc();
    const qint64 msecs = utc.toMSecsSinceEpoch();
    const HistoryItemPtr item = HistoryItemPtr::create(isIncoming, text);
    QList<HistoryItemPtr>& sameInstant = m_items[msecs];
    sameInstant.append(item);
    const QString id = itemId(msecs, sameInstant.size());

    QVariantMap map = recordMap(*item);
    if (!m_file.isOpen())
        openForAppend();
    if (m_file.isOpen() && (m_file.openMode() & QIODevice::WriteOnly) && m_stream.status() == QDataStream::Ok)
        append(utc, map);
    map.insert(QStringLiteral("timestamp"), msecs);
    return qMakePair(id, map);
}

void ChatHistory::openForAppend()
{
    if (m_path.isEmpty())
        return;
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    if (m_completeSize >= 0 && m_file.size() > m_completeSize && !m_file.resize(m_completeSize)) {
        // Appending behind the broken bytes would lose every later record.
        m_file.close();
        return;
    }
    m_completeSize = -1;
    m_stream.setDevice(&m_file);
    m_stream.setVersion(streamVersion);
    m_stream.resetStatus();
    if (m_file.size() == 0) {
        m_stream << magicNumber << formatVersion;
        if (m_stream.status() != QDataStream::Ok || !m_file.flush())
            closeAfterFailedWrite(0);
    }
}

void ChatHistory::closeAfterFailedWrite(qint64 completeSize)
{
    m_stream.setDevice(nullptr);
    m_stream.resetStatus();
    m_file.close();
    m_completeSize = completeSize;
}

void ChatHistory::append(const QDateTime& time, const QVariantMap& map)
{
    const qint64 before = m_file.size();
    m_stream << time << map;
    if (m_stream.status() == QDataStream::Ok && m_file.flush())
        return;
    // A write that failed half way leaves a torn record: cut it when the file is next opened.
    closeAfterFailedWrite(before);
}

QVariantMap ChatHistory::recordMap(const HistoryItem& item)
{
    QVariantMap map = QtJson::qobject2qvariant(&item);
    if (item.isNotDelivered()) {
        map.insert(keyNotDelivered, true);
        map.insert(keyReason, item.notDeliveredReason());
    }
    return map;
}

QVariantMap ChatHistory::itemMap(const HistoryItem& item, qint64 msecs)
{
    QVariantMap map = recordMap(item);
    map.insert(QStringLiteral("timestamp"), msecs);
    return map;
}

QVariantMap ChatHistory::markNotDelivered(const QString& itemId, const QString& reason)
{
    const QStringList parts = itemId.split(QLatin1Char('-'));
    bool timeRead = false;
    bool positionRead = false;
    const qint64 msecs = parts.value(0).toLongLong(&timeRead);
    const int position = parts.value(1).toInt(&positionRead);
    if (parts.size() != 2 || !timeRead || !positionRead || reason.isEmpty())
        return QVariantMap();
    const auto instant = m_items.constFind(msecs);
    if (instant == m_items.constEnd() || position < 1 || position > instant->size())
        return QVariantMap();
    const HistoryItemPtr& item = instant->at(position - 1);
    if (item->isIncoming() || item->isNotDelivered())
        return QVariantMap();
    item->markNotDelivered(reason);
    rewrite();
    return itemMap(*item, msecs);
}

void ChatHistory::rewrite()
{
    if (m_path.isEmpty())
        return;
    // A file whose load stopped at a record it cannot read keeps that record and all after it:
    // it is not written over, and the mark stays in memory.
    if (m_file.isOpen() && !(m_file.openMode() & QIODevice::WriteOnly))
        return;
    if (m_file.isOpen()) {
        m_stream.setDevice(nullptr);
        m_stream.resetStatus();
        m_file.close();
    }
    // In time order, each instant's items in their order: a reload gives the same ids.
    QSaveFile out(m_path);
    if (!out.open(QIODevice::WriteOnly))
        return;
    QDataStream stream(&out);
    stream.setVersion(streamVersion);
    stream << magicNumber << formatVersion;
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(it.key(), Qt::UTC);
        for (const HistoryItemPtr& item : it.value())
            stream << time << recordMap(*item);
    }
    if (stream.status() != QDataStream::Ok) {
        out.cancelWriting();
        return;
    }
    // The new file holds no torn bytes; the next message opens it for appending.
    if (out.commit())
        m_completeSize = -1;
}

QVariantMap ChatHistory::response() const
{
    QVariantMap answer;
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        int position = 0;
        for (const HistoryItemPtr& item : it.value())
            answer.insert(itemId(it.key(), ++position), itemMap(*item, it.key()));
    }
    return answer;
}
