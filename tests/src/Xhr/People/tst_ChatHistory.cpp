#include "Xhr/People/ChatHistory.h"

#include "FrozenPath.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray header(qint32 magic = ChatHistory::magicNumber, qint8 version = ChatHistory::formatVersion)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << magic << version;
    return bytes;
}

QByteArray record(const QDateTime& time, const QVariantMap& map)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << time << map;
    return bytes;
}

QVariantMap itemRecord(bool isIncoming, const QString& text)
{
    return {{"text", text}, {"objectName", QString()}, {"isIncoming", isIncoming},
            {"_", QVariantMap{{"version", 0u}}}};
}

// The texts of a history answer in its order.
QStringList texts(const QVariantMap& response)
{
    QStringList list;
    QList<QPair<QPair<qint64, int>, QString>> ordered;
    for (auto it = response.cbegin(); it != response.cend(); ++it) {
        const QStringList parts = it.key().split('-');
        ordered.append({{parts.at(0).toLongLong(), parts.at(1).toInt()}, it.value().toMap().value("text").toString()});
    }
    std::sort(ordered.begin(), ordered.end());
    for (const auto& entry : ordered)
        list << entry.second;
    return list;
}

// The records of a history file's bytes in their order, one line each, for reading a difference.
QStringList recordsOf(const QByteArray& bytes)
{
    QStringList lines;
    QDataStream in(bytes.mid(ChatHistory::headerSize));
    in.setVersion(QDataStream::Qt_4_6);
    while (!in.atEnd()) {
        QDateTime time;
        QVariantMap map;
        in >> time >> map;
        if (in.status() != QDataStream::Ok)
            return lines << QStringLiteral("(unreadable)");
        lines << QStringLiteral("%1 %2 %3%4")
                     .arg(time.toMSecsSinceEpoch())
                     .arg(map.value("isIncoming").toBool() ? "in" : "out", map.value("text").toString(),
                          map.value("notDelivered").toBool() ? " (not delivered)" : "");
    }
    return lines;
}

} // namespace

class tst_ChatHistory : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    int m_files = 0;

    QString newPath() { return m_dir.filePath(QStringLiteral("contact%1@halvoren.com").arg(++m_files)); }

private slots:
    // The header, then records of a UTC time and the item's properties; the page's map adds the
    // timestamp, the file does not.
    void fileLayout()
    {
        const QString path = newPath();
        const QDateTime local(QDate(2026, 3, 1), QTime(10, 15, 30, 250), Qt::OffsetFromUTC, 3600);
        {
            ChatHistory history(path);
            history.load();
            const auto added = history.addItem(local, true, QString::fromUtf8("<b>Grüße</b> & ../x"));
            const qint64 msecs = local.toMSecsSinceEpoch();
            QCOMPARE(added.first, QStringLiteral("%1-1").arg(msecs));
            QVariantMap expected = itemRecord(true, QString::fromUtf8("<b>Grüße</b> & ../x"));
            expected.insert("timestamp", msecs);
            QCOMPARE(added.second, expected);
        }
        const QByteArray bytes = readAll(path);
        QCOMPARE(bytes.left(ChatHistory::headerSize), QByteArray::fromHex("3815704101"));
        QDataStream in(bytes.mid(ChatHistory::headerSize));
        in.setVersion(QDataStream::Qt_4_6);
        QDateTime time;
        QVariantMap map;
        in >> time >> map;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QCOMPARE(time, local);
        QCOMPARE(time.timeSpec(), Qt::UTC);
        QCOMPARE(map, itemRecord(true, QString::fromUtf8("<b>Grüße</b> & ../x")));
        QCOMPARE(bytes.mid(ChatHistory::headerSize), record(local.toUTC(), map));
    }

    // Ids count within one instant; the file keeps the order of writing, so a reload lists the
    // same ids; an earlier time sorts first whenever it was added.
    void idsAndOrderSurviveAReload()
    {
        const QString path = newPath();
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC);
        QVariantMap before;
        {
            ChatHistory history(path);
            QCOMPARE(history.addItem(t, false, "first").first, QStringLiteral("1767225600123-1"));
            QCOMPARE(history.addItem(t.toOffsetFromUtc(-7200), true, "second").first, QStringLiteral("1767225600123-2"));
            QCOMPARE(history.addItem(t.addSecs(-60), true, "delayed").first, QStringLiteral("1767225540123-1"));
            before = history.response();
        }
        QCOMPARE(texts(before), (QStringList{"delayed", "first", "second"}));
        ChatHistory again(path);
        again.load();
        QCOMPARE(again.response(), before);
        QCOMPARE(again.addItem(t, false, "third").first, QStringLiteral("1767225600123-3"));
    }

    void wrongHeaderIsDeleted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("format version 2") << header(ChatHistory::magicNumber, 2)
                + record(QDateTime::currentDateTimeUtc(), itemRecord(true, "x"));
        QTest::newRow("other magic") << header(0x12345678) + record(QDateTime::currentDateTimeUtc(), itemRecord(true, "x"));
        QTest::newRow("cut in the header") << header().left(3);
        QTest::newRow("empty") << QByteArray();
    }
    void wrongHeaderIsDeleted()
    {
        QFETCH(QByteArray, bytes);
        const QString path = newPath();
        writeAll(path, bytes);
        ChatHistory history(path);
        history.load();
        QCOMPARE(history.size(), 0);
        QVERIFY(!QFile::exists(path));
        history.addItem(QDateTime::currentDateTimeUtc(), false, "anew");
        QCOMPARE(readAll(path).left(ChatHistory::headerSize), header());
        ChatHistory again(path);
        again.load();
        QCOMPARE(texts(again.response()), QStringList{"anew"});
    }

    // The last record cut at every byte: the complete ones load, the torn bytes are cut before the
    // next record, and the file reads whole afterwards.
    void tornLastRecordIsCutBeforeTheNextAppend()
    {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600000, Qt::UTC);
        const QByteArray complete = header() + record(t, itemRecord(true, "one")) + record(t.addSecs(1), itemRecord(false, "two"));
        const QByteArray last = record(t.addSecs(2), itemRecord(true, QString::fromUtf8("drei ✓")));
        for (int cut = 1; cut < last.size(); ++cut) {
            const QString path = newPath();
            writeAll(path, complete + last.left(cut));
            {
                ChatHistory history(path);
                history.load();
                QCOMPARE(texts(history.response()), (QStringList{"one", "two"}));
                QCOMPARE(readAll(path).size(), complete.size() + cut); // loading alone changes nothing
                history.addItem(t.addSecs(3), false, "four");
            }
            QCOMPARE(readAll(path), complete + record(t.addSecs(3), itemRecord(false, "four")));
            ChatHistory again(path);
            again.load();
            QCOMPARE(texts(again.response()), (QStringList{"one", "two", "four"}));
        }
    }

    // A sent text marked not delivered keeps the mark and its reason in the file: a reload lists
    // the same ids in the same order, with the mark, and later texts still go after it. The file
    // lost no record it had, and a torn tail is gone. Only a sent text, once, can be marked.
    void notDeliveredMarkIsKept()
    {
        const QString path = newPath();
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC);
        const QString reason = QStringLiteral("Not delivered: mary@example.com has no account for messages yet.");
        writeAll(path, header() + record(t, itemRecord(true, "hello")) + record(t, itemRecord(false, "first"))
                           + record(t.addSecs(-60), itemRecord(true, "delayed")) + record(t.addSecs(1), itemRecord(false, "tail")).left(9));
        QVariantMap before;
        {
            ChatHistory history(path);
            history.load();
            const QString sent = history.addItem(t, false, "second").first;
            QCOMPARE(sent, QStringLiteral("1767225600123-3"));
            QVERIFY(history.markNotDelivered("1767225600123-1", reason).isEmpty()); // received
            QVERIFY(history.markNotDelivered("1767225600123-9", reason).isEmpty());
            QVERIFY(history.markNotDelivered("-1767225600123-3", reason).isEmpty());
            QVERIFY(history.markNotDelivered("nonsense", reason).isEmpty());
            const QVariantMap marked = history.markNotDelivered(sent, reason);
            QCOMPARE(marked.value("text").toString(), QStringLiteral("second"));
            QCOMPARE(marked.value("notDelivered").toBool(), true);
            QCOMPARE(marked.value("reason").toString(), reason);
            QCOMPARE(marked.value("timestamp").toLongLong(), t.toMSecsSinceEpoch());
            QCOMPARE(marked.value("_").toMap().value("version").toUInt(), 1u);
            QVERIFY(history.markNotDelivered(sent, reason).isEmpty()); // once
            QCOMPARE(history.response().value(sent), QVariant(marked));
            history.addItem(t.addSecs(2), false, "after");
            before = history.response();
        }
        QCOMPARE(texts(before), (QStringList{"delayed", "hello", "first", "second", "after"}));
        ChatHistory again(path);
        again.load();
        QCOMPARE(texts(again.response()), texts(before));
        QCOMPARE(QStringList(again.response().keys()), QStringList(before.keys()));
        const QVariantMap reread = again.response().value("1767225600123-3").toMap();
        QCOMPARE(reread.value("notDelivered").toBool(), true);
        QCOMPARE(reread.value("reason").toString(), reason);
        QVERIFY(!again.response().value("1767225600123-2").toMap().contains("notDelivered"));
    }

    // A file whose load stopped at a record it cannot read is not written over: the mark stays in
    // memory, the file as it was.
    void notDeliveredMarkLeavesAnUnreadableFileAlone()
    {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600000, Qt::UTC);
        QByteArray broken;
        {
            QDataStream out(&broken, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_4_6);
            out << t << quint32(1) << QString("text") << quint32(127) << qint8(0) << QByteArray("NoSuchType");
        }
        const QByteArray bytes = header() + record(t, itemRecord(false, "sent")) + broken;
        const QString path = newPath();
        writeAll(path, bytes);
        ChatHistory history(path);
        history.load();
        QVERIFY(!history.markNotDelivered(QStringLiteral("%1-1").arg(t.toMSecsSinceEpoch()), "Not delivered.").isEmpty());
        QCOMPARE(readAll(path), bytes);
    }

    // A record that cannot be read in the middle: the ones before it stay, the file is left as
    // it is, and new messages live in memory.
    void unreadableRecordStopsTheLoadAndTheWrites()
    {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600000, Qt::UTC);
        QByteArray broken;
        {
            QDataStream out(&broken, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_4_6);
            // One entry whose value is of a type nobody knows.
            out << t << quint32(1) << QString("text") << quint32(127) << qint8(0) << QByteArray("NoSuchType");
        }
        const QByteArray bytes = header() + record(t, itemRecord(true, "kept")) + broken
            + record(t.addSecs(2), itemRecord(true, "beyond"));
        const QString path = newPath();
        writeAll(path, bytes);
        ChatHistory history(path);
        history.load();
        QCOMPARE(texts(history.response()), QStringList{"kept"});
        history.addItem(t.addSecs(5), false, "memory only");
        QCOMPARE(texts(history.response()), (QStringList{"kept", "memory only"}));
        QCOMPARE(readAll(path), bytes);
    }

    // A file that cannot be opened keeps the message in memory; the next one tries again.
    void unopenableFileIsTriedAgain()
    {
        const QString folder = m_dir.filePath("later");
        const QString path = folder + "/bob@halvoren.com";
        ChatHistory history(path);
        history.load();
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600000, Qt::UTC);
        history.addItem(t, true, "lost on disk");
        QVERIFY(!QFile::exists(path));
        QVERIFY(QDir().mkpath(folder));
        history.addItem(t.addSecs(1), false, "written");
        QCOMPARE(texts(history.response()), (QStringList{"lost on disk", "written"}));
        QCOMPARE(readAll(path), header() + record(t.addSecs(1), itemRecord(false, "written")));
    }

    void pathStaysInTheFolder_data()
    {
        QTest::addColumn<QString>("jid");
        QTest::addColumn<QString>("name");
        QTest::newRow("escaped user") << "ann\\40example.com@halvoren.com" << "ann%5C40example.com@halvoren.com";
        QTest::newRow("climbing") << "../../.bashrc" << "%2E.%2F..%2F.bashrc";
        QTest::newRow("absolute") << "/etc/passwd" << "%2Fetc%2Fpasswd";
        QTest::newRow("dot") << "." << "%2E";
        QTest::newRow("reserved characters") << "a<b>c:d*e?f|g\"h" << "a%3Cb%3Ec%3Ad%2Ae%3Ff%7Cg%22h";
        QTest::newRow("underscore and percent") << "a_b%c@h" << "a%5Fb%25c@h";
        QTest::newRow("not ASCII") << QString::fromUtf8("zoë@h") << "zo%C3%AB@h";
        QTest::newRow("empty") << "" << "";
    }
    void pathStaysInTheFolder()
    {
        QFETCH(QString, jid);
        QFETCH(QString, name);
        const QDir folder(m_dir.path());
        const QString path = ChatHistory::pathIn(folder, jid);
        if (name.isEmpty()) {
            QVERIFY(path.isEmpty());
            return;
        }
        QCOMPARE(path, folder.absoluteFilePath(name));
        QCOMPARE(QFileInfo(path).absolutePath(), folder.absolutePath());
        QCOMPARE(ChatHistory::contactForFileName(name), jid);
    }

    // Each contact id has a file of its own, also ids that differ only in characters the old
    // names replaced by "_"; a file under an old name is taken over by its contact, unless that
    // name is the file of another contact.
    void oneFilePerContactAndOldNamesFound_data()
    {
        QTest::addColumn<QString>("existing"); // a file with one record, made before
        QTest::addColumn<QString>("jid");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("takesTheRecord");
        QTest::newRow("escaped id, old name") << "ann_40example.com@h" << "ann\\40example.com@h"
                                              << "ann%5C40example.com@h" << true;
        QTest::newRow("name unchanged") << "bob@h" << "bob@h" << "bob@h" << true;
        QTest::newRow("reserved character, old name") << "a_b@h" << "a*b@h" << "a%2Ab@h" << true;
        QTest::newRow("the old name is another id's file") << "a%21b@h" << "a%21b@h" << "a%2521b@h" << false;
        QTest::newRow("the escaped id's file is not the underscore id's")
            << "ann%5C40example.com@h" << "ann_40example.com@h" << "ann%5F40example.com@h" << false;
    }
    void oneFilePerContactAndOldNamesFound()
    {
        QFETCH(QString, existing);
        QFETCH(QString, jid);
        QFETCH(QString, name);
        QFETCH(bool, takesTheRecord);
        QTemporaryDir dir;
        const QDir folder(dir.path());
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        writeAll(folder.filePath(existing), header() + record(t, itemRecord(true, "before")));

        const QString path = ChatHistory::pathIn(folder, jid);
        QCOMPARE(path, folder.absoluteFilePath(name));
        ChatHistory history(path);
        history.load();
        QCOMPARE(texts(history.response()), takesTheRecord ? QStringList{"before"} : QStringList());
        QCOMPARE(QFile::exists(folder.filePath(existing)), existing == name || !takesTheRecord);
    }

    // Two ids that shared one file before: the first takes it over, the second starts its own.
    void idsThatSharedAFileSeparate()
    {
        QTemporaryDir dir;
        const QDir folder(dir.path());
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        writeAll(folder.filePath("a_b@h"), header() + record(t, itemRecord(true, "shared")));
        ChatHistory star(ChatHistory::pathIn(folder, "a*b@h"));
        ChatHistory question(ChatHistory::pathIn(folder, "a?b@h"));
        QVERIFY(star.path() != question.path());
        star.load();
        question.load();
        star.addItem(t.addSecs(1), false, "to star");
        question.addItem(t.addSecs(2), false, "to question");
        ChatHistory starAgain(ChatHistory::pathIn(folder, "a*b@h"));
        ChatHistory questionAgain(ChatHistory::pathIn(folder, "a?b@h"));
        starAgain.load();
        questionAgain.load();
        QCOMPARE(texts(starAgain.response()), (QStringList{"shared", "to star"}));
        QCOMPARE(texts(questionAgain.response()), QStringList{"to question"});
    }

    // An earlier file taken into today's adds only the records today's does not hold: a record is
    // its time, its direction and its text, and one held twice at an instant is two. Today's
    // records stay as they are, marks included, and the earlier file goes.
    void adoptAddsOnlyRecordsNotHeld_data()
    {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC);
        const QString reason = QStringLiteral("Not delivered.");
        QVariantMap marked = itemRecord(false, "sent");
        marked.insert("notDelivered", true);
        marked.insert("reason", reason);
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<QByteArray>("today");
        QTest::addColumn<QByteArray>("added"); // what today's file ends with afterwards
        QTest::newRow("all held already")
            << header() + record(t, itemRecord(true, "one")) + record(t.addSecs(1), itemRecord(false, "two"))
            << header() + record(t, itemRecord(true, "one")) + record(t.addSecs(1), itemRecord(false, "two"))
            << QByteArray();
        QTest::newRow("some held")
            << header() + record(t, itemRecord(true, "one")) + record(t.addSecs(1), itemRecord(false, "two"))
                   + record(t.addSecs(2), itemRecord(true, "three"))
            << header() + record(t.addSecs(1), itemRecord(false, "two")) + record(t.addSecs(5), itemRecord(true, "since"))
            << record(t, itemRecord(true, "one")) + record(t.addSecs(2), itemRecord(true, "three"));
        QTest::newRow("the same text twice at one instant, once held")
            << header() + record(t, itemRecord(true, "again")) + record(t, itemRecord(true, "again"))
            << header() + record(t, itemRecord(true, "again")) << record(t, itemRecord(true, "again"));
        QTest::newRow("the same text in the other direction or at another time")
            << header() + record(t, itemRecord(false, "hi")) + record(t.addMSecs(1), itemRecord(true, "hi"))
            << header() + record(t, itemRecord(true, "hi"))
            << record(t, itemRecord(false, "hi")) + record(t.addMSecs(1), itemRecord(true, "hi"));
        QTest::newRow("held with a mark") << header() + record(t, itemRecord(false, "sent"))
                                          << header() + record(t, marked) << QByteArray();
    }
    void adoptAddsOnlyRecordsNotHeld()
    {
        QFETCH(QByteArray, earlier);
        QFETCH(QByteArray, today);
        QFETCH(QByteArray, added);
        const QString earlierPath = newPath();
        const QString path = newPath();
        writeAll(earlierPath, earlier);
        writeAll(path, today);
        QVERIFY(ChatHistory::adopt(earlierPath, path));
        QCOMPARE(recordsOf(readAll(path)), recordsOf(today + added));
        QCOMPARE(readAll(path), today + added);
        QVERIFY(!QFile::exists(earlierPath));

        // The same file once more adds nothing.
        writeAll(earlierPath, earlier);
        QVERIFY(ChatHistory::adopt(earlierPath, path));
        QCOMPARE(recordsOf(readAll(path)), recordsOf(today + added));
    }

    // A take-in that cannot finish leaves both files as they were and says so; trying again at
    // the next start adds nothing either.
    void adoptThatCannotFinishLeavesBothFiles_data()
    {
        QTest::addColumn<QString>("held"); // "earlier": its folder; "today": today's file
        QTest::addColumn<QString>("reason");
        QTest::newRow("the earlier file cannot be removed") << "earlier" << "the earlier file cannot be removed";
        QTest::newRow("today's file takes no writes") << "today" << "today's file cannot be written";
    }
    void adoptThatCannotFinishLeavesBothFiles()
    {
        QFETCH(QString, held);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString earlierFolder = dir.filePath("earlier");
        QVERIFY(QDir().mkpath(earlierFolder));
        const QString earlierPath = earlierFolder + "/bob@h";
        const QString path = dir.filePath("bob@h");
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(1767225600000, Qt::UTC);
        const QByteArray earlier =
            header() + record(t, itemRecord(true, "before")) + record(t.addSecs(1), itemRecord(false, "both"));
        // Today's ends in a torn record, which stays too.
        const QByteArray today = header() + record(t.addSecs(1), itemRecord(false, "both"))
            + record(t.addSecs(9), itemRecord(true, "since")) + record(t.addSecs(10), itemRecord(true, "torn")).left(7);
        writeAll(earlierPath, earlier);
        writeAll(path, today);
        FrozenPath frozen(held == "earlier" ? earlierFolder : path);
        QVERIFY(frozen.isFrozen());
        for (int start = 0; start < 3; ++start) {
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("^ChatHistory: the history file .*/earlier/bob@h was not taken into "
                                                    ".*\\(" + reason + "\\); both were left as they were$"));
            QVERIFY(!ChatHistory::adopt(earlierPath, path));
            QCOMPARE(recordsOf(readAll(path)), recordsOf(today));
            QCOMPARE(readAll(path), today);
            QCOMPARE(readAll(earlierPath), earlier);
        }
        frozen.release();
        QVERIFY(ChatHistory::adopt(earlierPath, path));
        ChatHistory merged(path);
        merged.load();
        QCOMPARE(texts(merged.response()), (QStringList{"before", "both", "since"}));
    }

    // Never the working folder: without the user's folder there is no file.
    void noFolderNoFile()
    {
        QVERIFY(ChatHistory::pathIn(QDir(), "bob@halvoren.com").isEmpty());
        QVERIFY(ChatHistory::pathIn(QDir("history"), "bob@halvoren.com").isEmpty());
        ChatHistory history(ChatHistory::pathIn(QDir(), "bob@halvoren.com"));
        history.load();
        history.addItem(QDateTime::currentDateTimeUtc(), true, "kept in memory");
        QCOMPARE(history.size(), 1);
        QVERIFY(!QFile::exists("bob@halvoren.com"));
    }
};

QTEST_GUILESS_MAIN(tst_ChatHistory)
#include "tst_ChatHistory.moc"
