/*
 * Checks the JSON layer between C++ objects and the front end: writing and parsing variants,
 * copying object properties to and from maps, reading typed members of a JSON object and wrapping
 * partial responses. Two kinds of objects defined here serve as subjects: Sample has a property of
 * each supported type, and StoredFile imitates a database record. Most checks are tables of an
 * input and an expected result, while the round trip runs an object through map, text, map and a
 * second object. Failed conversions must leave the target as it was, so several tests compare with
 * the state before.
 */
#include "utils/QtJson.h"
#include "Xhr/PageMaps/XhrMap.h"
#include "Xhr/PageMaps/XhrObject.h"

#include <QtTest>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// A front-end object with one property of each kind the maps carry.
class Sample : public XhrObject {
    Q_OBJECT
public:
    enum Mode { Idle, Busy };
    Q_ENUM(Mode)

private:
    // MEMBER makes a property both readable and writable; the last one has just a READ function
    // and therefore cannot be written.
    Q_PROPERTY(int count MEMBER m_count)
    Q_PROPERTY(QString title MEMBER m_title)
    Q_PROPERTY(double ratio MEMBER m_ratio)
    Q_PROPERTY(bool enabled MEMBER m_enabled)
    Q_PROPERTY(QStringList tags MEMBER m_tags)
    Q_PROPERTY(QVariant anything MEMBER m_anything)
    Q_PROPERTY(Mode mode MEMBER m_mode)
    Q_PROPERTY(QString fixed READ fixed)

public:
    using XhrObject::XhrObject;
    QString fixed() const { return QStringLiteral("constant"); }

    // These starting values are what the "skipped" rows of qvariant2qobject_data expect to find
    // again, so the two must be changed together.
    int m_count = 1;
    QString m_title = QStringLiteral("start");
    double m_ratio = 0.5;
    bool m_enabled = false;
    QStringList m_tags;
    QVariant m_anything;
    Mode m_mode = Idle;
};

// Same class name as the history database's model base, which is what toXhrMap looks for.
class QDjangoModel : public XhrObject {
    Q_OBJECT
    Q_PROPERTY(int pk MEMBER m_pk)
public:
    using XhrObject::XhrObject;
    int m_pk = 12;
};

// Has one ordinary property, the name, and several that toXhrMap must leave out because of their
// names. Their values play no part, so some share a member.
class StoredFile : public QDjangoModel {
    Q_OBJECT
    Q_PROPERTY(QString name MEMBER m_name)
    Q_PROPERTY(QString uploadedParts MEMBER m_text)
    Q_PROPERTY(bool isMultiPart MEMBER m_flag)
    Q_PROPERTY(int partsCount MEMBER m_number)
    Q_PROPERTY(int partSize MEMBER m_number)
    Q_PROPERTY(QString segDownloadProgress MEMBER m_text)
public:
    using QDjangoModel::QDjangoModel;
    QString m_name = QStringLiteral("a.txt");
    QString m_text;
    bool m_flag = false;
    int m_number = 0;
};

// Wraps the value as member "m", because extractValue works on an object. Text that is not valid
// JSON gives an object without that member.
QJsonObject member(const QByteArray& jsonValue)
{
    return QJsonDocument::fromJson("{\"m\":" + jsonValue + "}").object();
}

} // namespace

class tst_QtJson : public QObject {
    Q_OBJECT
private slots:
    void serialize_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("expected");

        // The map sorts its keys, so "a" comes out first although "b" was given first. The invalid
        // QVariant in the list becomes null.
        QTest::newRow("map in key order, null")
            << QVariant(QVariantMap{{"b", 1}, {"a", QVariantList{true, QVariant()}}})
            << QByteArray("{\"a\":[true,null],\"b\":1}");
        // A variant that holds a null pointer is valid, unlike an empty QVariant, and needs its
        // own handling to give the same null.
        QTest::newRow("parsed null") << QVariant::fromValue(nullptr) << QByteArray("null");
        QTest::newRow("false") << QVariant(false) << QByteArray("false");
        QTest::newRow("int") << QVariant(-42) << QByteArray("-42");
        QTest::newRow("int64") << QVariant(std::numeric_limits<qint64>::min())
                               << QByteArray("-9223372036854775808");
        // The largest 32-bit unsigned value, 2^32 - 1, which would read as -1 if it passed through
        // a signed int.
        QTest::newRow("uint") << QVariant(4294967295u) << QByteArray("4294967295");
        // 2^64 - 1 has more digits than a double can hold; going through one would print
        // 18446744073709551616.
        QTest::newRow("uint64") << QVariant(std::numeric_limits<quint64>::max())
                                << QByteArray("18446744073709551615");
        // Numbers are written with at most six decimals, so 3.14159265 is rounded up in the last
        // place to 3.141593.
        QTest::newRow("rounded to 6 decimals") << QVariant(3.14159265) << QByteArray("3.141593");
        // Zeros are cut only behind the decimal point, so 100 keeps its own while 2.0 loses the
        // point as well.
        QTest::newRow("whole double") << QVariant(100.0) << QByteArray("100");
        QTest::newRow("negative fraction") << QVariant(-0.5) << QByteArray("-0.5");
        QTest::newRow("1.5") << QVariant(1.5) << QByteArray("1.5");
        QTest::newRow("2.0") << QVariant(2.0) << QByteArray("2");
        // 1e-7 vanishes at six decimals and must come out as a plain 0, without a sign, point or
        // exponent.
        QTest::newRow("below resolution") << QVariant(0.0000001) << QByteArray("0");
        QTest::newRow("float") << QVariant(0.25f) << QByteArray("0.25");
        QTest::newRow("tab and quote") << QVariant(QString("a\t\"b\"")) << QByteArray("\"a\\t\\\"b\\\"\"");
        // The backslash must be doubled; the slash may stand as it is in JSON and is left alone.
        QTest::newRow("backslash, slash") << QVariant(QString("c:\\d/e")) << QByteArray("\"c:\\\\d/e\"");
        QTest::newRow("short escapes") << QVariant(QString("\b\f\n\r")) << QByteArray("\"\\b\\f\\n\\r\"");
        QTest::newRow("other control characters")
            << QVariant(QString::fromLatin1("\x01|\x1f|\x7f", 5)) << QByteArray("\"\\u0001|\\u001f|\x7f\"");
        QTest::newRow("non-ASCII as UTF-8")
            << QVariant(QString::fromUtf8("\xc3\xa9\xe2\x82\xac")) << QByteArray("\"\xc3\xa9\xe2\x82\xac\"");
        QTest::newRow("byte array") << QVariant(QByteArray("x\ny")) << QByteArray("\"x\\ny\"");
        QTest::newRow("string list") << QVariant(QStringList{"a", "\"", ""}) << QByteArray("[\"a\",\"\\\"\",\"\"]");
        QTest::newRow("empty containers") << QVariant(QVariantMap{{"m", QVariantMap()}, {"l", QVariantList()}})
                                          << QByteArray("{\"l\":[],\"m\":{}}");
        // Keys are escaped like values. A null QString is still a string and gives "" and not
        // null.
        QTest::newRow("quoted key") << QVariant(QVariantMap{{"k\"1", QString()}}) << QByteArray("{\"k\\\"1\":\"\"}");
    }

    void serialize()
    {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(QtJson::serialize(value), expected);
        bool ok = false;
        // The same call with the optional flag, which starts as false so that the check shows it
        // was really set.
        QCOMPARE(QtJson::serialize(value, &ok), expected);
        QVERIFY(ok);
    }

    // Every text must come back unchanged through a standard JSON reader.
    void serializedTextIsValidJson()
    {
        QString text;
        // Covers the ASCII characters from 1 to 127, so each escape and each unescaped character
        // is read back by Qt's parser.
        for (ushort c = 1; c < 0x80; ++c)
            text.append(QChar(c));
        // Adds a two-byte character and a four-byte one, which QString stores as a surrogate pair
        // that must not be torn apart.
        text.append(QString::fromUtf8("\xc3\xa9\xf0\x9f\x98\x80"));
        const QByteArray json = QtJson::serialize(QVariantList{text});
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.array().at(0).toString(), text);
    }

    void serializeFailure_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("nonFinite");

        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        // The bad value comes last, after two good ones, so this row also shows that output
        // already produced is thrown away.
        QTest::newRow("NaN in a list") << QVariant(QVariantList{1, "text", nan}) << true;
        QTest::newRow("infinity in a map") << QVariant(QVariantMap{{"a", 1}, {"b", -inf}}) << true;
        QTest::newRow("float infinity") << QVariant(std::numeric_limits<float>::infinity()) << true;
        // Types the writer does not know are refused instead of being turned into text.
        QTest::newRow("hash") << QVariant(QVariantHash{{"a", 1}}) << false;
        QTest::newRow("date in a list") << QVariant(QVariantList{QDateTime::currentDateTimeUtc()}) << false;
        QTest::newRow("JSON value") << QVariant::fromValue(QJsonValue(1)) << false;
    }

    void serializeFailure()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, nonFinite);
        // The two causes log at different levels, and the expected message has to be registered
        // before the call.
        if (nonFinite)
            QTest::ignoreMessage(QtCriticalMsg, "Attempt to write NaN or infinity, which is not supported by json");
        else
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^QtJson::serialize can not write .* \\d+$"));
        // Starts as true, so the check below proves that the failure cleared it.
        bool ok = true;
        const QByteArray json = QtJson::serialize(value, &ok);
        QVERIFY(!ok);
        QVERIFY(json.isEmpty());
    }

    void parse()
    {
        QJsonParseError error;
        // The text is decoded from UTF-8 first, because parse takes a QString.
        const QVariant object = QtJson::parse(QString::fromUtf8("{\"a\":[1,2.5,null],\"s\":\"\xc3\xa9\"}"), error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(object.userType(), int(QMetaType::QVariantMap));
        const QVariantMap map = object.toMap();
        QCOMPARE(map.value("s").toString(), QString::fromUtf8("\xc3\xa9"));
        QCOMPARE(map.value("a").toList().size(), 3);
        QCOMPARE(map.value("a").toList().at(1).toDouble(), 2.5);
        // What is parsed can be written again.
        QCOMPARE(QtJson::serialize(object), QByteArray("{\"a\":[1,2.5,null],\"s\":\"\xc3\xa9\"}"));

        const QVariant list = QtJson::parse("[true]", error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(list, QVariant(QVariantList{true}));

        // Text cut off after the colon must give both an error and an invalid variant, not the
        // part read so far.
        const QVariant broken = QtJson::parse("{\"a\":", error);
        QVERIFY(error.error != QJsonParseError::NoError);
        QVERIFY(!broken.isValid());
    }

    void qobject2qvariant()
    {
        Sample sample;
        sample.setObjectName("one");
        sample.m_tags = QStringList{"x"};
        const QVariantMap map = QtJson::qobject2qvariant(&sample);
        QCOMPARE(map.value("objectName").toString(), QString("one"));
        QCOMPARE(map.value("count").toInt(), 1);
        QCOMPARE(map.value("title").toString(), QString("start"));
        QCOMPARE(map.value("tags").toStringList(), QStringList{"x"});
        QCOMPARE(map.value("fixed").toString(), QString("constant"));
        // Comes from the base class: a new object carries a version record at zero under "_".
        QCOMPARE(map.value("_").toMap(), (QVariantMap{{"version", 0u}}));

        // Two of the three names match a property, hence the size smaller by two; "Title" removes
        // nothing.
        const QVariantMap without = QtJson::qobject2qvariant(&sample, {"count", "Title", "objectName"});
        QVERIFY(!without.contains("count"));
        QVERIFY(!without.contains("objectName"));
        QVERIFY(without.contains("title")); // names are compared case-sensitively
        QCOMPARE(without.size(), map.size() - 2);

        QVERIFY(QtJson::qobject2qvariant(nullptr).isEmpty());
    }

    void qvariant2qobject_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("expected"); // the property afterwards

        // A row whose value cannot be converted expects the property's starting value, for example
        // 1 for count and "start" for title.
        QTest::newRow("string") << "title" << QVariant("new") << QVariant("new");
        QTest::newRow("number text to int") << "count" << QVariant("42") << QVariant(42);
        QTest::newRow("double to int") << "count" << QVariant(7.0) << QVariant(7);
        // The text must be a number as a whole; the leading 4 is not taken on its own.
        QTest::newRow("letters to int skipped") << "count" << QVariant("4x") << QVariant(1);
        QTest::newRow("list to int skipped") << "count" << QVariant(QVariantList{1}) << QVariant(1);
        QTest::newRow("null skipped") << "title" << QVariant() << QVariant("start");
        // The null the parser yields is a valid variant, so it is a case apart from the empty one
        // above.
        QTest::newRow("parsed null skipped") << "count" << QVariant::fromValue(nullptr) << QVariant(1);
        QTest::newRow("int to double") << "ratio" << QVariant(3) << QVariant(3.0);
        QTest::newRow("text to bool") << "enabled" << QVariant("true") << QVariant(true);
        QTest::newRow("list to string list") << "tags" << QVariant(QVariantList{"a", "b"})
                                             << QVariant(QStringList{"a", "b"});
        QTest::newRow("variant property takes anything")
            << "anything" << QVariant(QVariantMap{{"k", 1}}) << QVariant(QVariantMap{{"k", 1}});
        // An enum accepts either the name of a value or its number.
        QTest::newRow("enum by name") << "mode" << QVariant("Busy") << QVariant(int(Sample::Busy));
        QTest::newRow("enum by number") << "mode" << QVariant(1) << QVariant(int(Sample::Busy));
        // A number that has been through the parser need not be an int, so the wider type must
        // work for enums too.
        QTest::newRow("enum by parsed number") << "mode" << QVariant(qlonglong(1)) << QVariant(int(Sample::Busy));
        QTest::newRow("unknown enum name skipped") << "mode" << QVariant("Asleep") << QVariant(int(Sample::Idle));
        // A property without a setter keeps its value, and the call goes on to the other keys.
        QTest::newRow("read-only skipped") << "fixed" << QVariant("changed") << QVariant("constant");
        // The front end sends the version record back along with the object; it must not overwrite
        // the count kept on this side.
        QTest::newRow("version record skipped") << "_" << QVariant(QVariantMap{{"version", 9}})
                                                << QVariant(QVariantMap{{"version", 0u}});
        QTest::newRow("objectName") << "objectName" << QVariant("renamed") << QVariant("renamed");
    }

    void qvariant2qobject()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QVariant, expected);
        Sample sample;
        const QVariantMap before = QtJson::qobject2qvariant(&sample);

        // Two keys are added that match no property: one unknown, and one that differs from count
        // in case alone. Were case ignored, the 99 would show in the comparison below.
        QtJson::qvariant2qobject({{key, value}, {"unknown", 5}, {"Count", 99}}, &sample);

        QVariantMap after = QtJson::qobject2qvariant(&sample);
        // take() also removes the key, so that what is left can be compared with the earlier state
        // minus the same key.
        QVariant actual = after.take(key);
        // The map holds the enum in its own type, while the table expects a plain int.
        if (key == "mode")
            actual = QVariant(actual.toInt());
        QCOMPARE(actual, expected);
        QVERIFY(!after.contains("unknown"));
        // Nothing else changed.
        QVariantMap rest = before;
        rest.remove(key);
        QCOMPARE(after, rest);
    }

    void objectMapRoundTrip()
    {
        Sample source;
        source.m_count = 5;
        // The quotes and the newline have to be escaped on the way out and restored on the way in.
        source.m_title = "a \"title\"\n";
        // Has three decimals, so the rounding to six when writing does not change it.
        source.m_ratio = 0.125;
        source.m_enabled = true;
        source.m_tags = QStringList{"p", "q"};
        source.m_mode = Sample::Busy;
        QJsonParseError error;
        const QVariant parsed = QtJson::parse(QString::fromUtf8(QtJson::serialize(toXhrMap(&source))), error);
        QCOMPARE(error.error, QJsonParseError::NoError);

        Sample target;
        fromXhrMap(parsed.toMap(), &target);
        QCOMPARE(target.m_count, 5);
        QCOMPARE(target.m_title, source.m_title);
        QCOMPARE(target.m_ratio, 0.125);
        QVERIFY(target.m_enabled);
        QCOMPARE(target.m_tags, source.m_tags);
        QCOMPARE(target.m_mode, Sample::Busy);
    }

    void extractValue_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("json"); // the member's value; empty for a missing member
        QTest::addColumn<bool>("found");
        QTest::addColumn<QVariant>("out");

        // Fractions are cut towards zero: 7.9 gives 7 and -7.9 gives -7, where rounding down would
        // give -8.
        QTest::newRow("int truncated") << "int" << QByteArray("7.9") << true << QVariant(7);
        QTest::newRow("int negative truncated") << "int" << QByteArray("-7.9") << true << QVariant(-7);
        QTest::newRow("int text") << "int" << QByteArray("\"-12\"") << true << QVariant(-12);
        // Digits followed by letters are refused, not read up to the first letter.
        QTest::newRow("int digits then letters") << "int" << QByteArray("\"12ab\"") << false << QVariant();
        // 3000000000 is above the largest int, 2147483647, and must be reported as not found
        // instead of wrapping.
        QTest::newRow("int out of range") << "int" << QByteArray("3e9") << false << QVariant();
        QTest::newRow("int text out of range") << "int" << QByteArray("\"3000000000\"") << false << QVariant();
        QTest::newRow("int bool") << "int" << QByteArray("true") << false << QVariant();
        QTest::newRow("int missing") << "int" << QByteArray() << false << QVariant();
        QTest::newRow("int64 large") << "qint64" << QByteArray("\"-9000000000000\"") << true
                                     << QVariant(Q_INT64_C(-9000000000000));
        // 2^32 and a half: the fraction is cut and the value does not fit in 32 bits, so a detour
        // through int would show.
        QTest::newRow("int64 number") << "qint64" << QByteArray("4294967296.5") << true
                                      << QVariant(Q_INT64_C(4294967296));
        // 1e19 lies above the upper limit of about 9.22e18, so the range must be checked before
        // converting.
        QTest::newRow("int64 above range") << "qint64" << QByteArray("1e19") << false << QVariant();
        // 2^63 is the first value that a signed 64-bit integer cannot hold.
        QTest::newRow("uint64 from 2^63") << "quint64" << QByteArray("9223372036854775808") << true
                                          << QVariant(Q_UINT64_C(9223372036854775808));
        // Passed as text the number keeps all its digits; read as a double it would become 2^64
        // and fall out of range.
        QTest::newRow("uint64 text max") << "quint64" << QByteArray("\"18446744073709551615\"") << true
                                         << QVariant(std::numeric_limits<quint64>::max());
        QTest::newRow("uint64 negative") << "quint64" << QByteArray("-1") << false << QVariant();
        // Exactly one past the largest value. As a double the two are hard to tell apart, so the
        // limit itself must be refused.
        QTest::newRow("uint64 2^64") << "quint64" << QByteArray("18446744073709551616") << false << QVariant();
        QTest::newRow("double") << "double" << QByteArray("2.5") << true << QVariant(2.5);
        QTest::newRow("double text") << "double" << QByteArray("\"1e3\"") << true << QVariant(1000.0);
        QTest::newRow("double bad text") << "double" << QByteArray("\"x\"") << false << QVariant();
        QTest::newRow("double null") << "double" << QByteArray("null") << false << QVariant();
        QTest::newRow("string") << "QString" << QByteArray("\"v\"") << true << QVariant("v");
        // A number is not turned into text, although the numeric types do accept text.
        QTest::newRow("string from number") << "QString" << QByteArray("1") << false << QVariant();
        QTest::newRow("string missing") << "QString" << QByteArray() << false << QVariant();
        QTest::newRow("bool value") << "bool" << QByteArray("true") << true << QVariant(true);
        QTest::newRow("bool \"yes\"") << "bool" << QByteArray("\"yes\"") << true << QVariant(true);
        QTest::newRow("bool \"on\"") << "bool" << QByteArray("\"on\"") << true << QVariant(true);
        // The words for true are compared case-sensitively. Other text still counts as found and
        // gives false, so the return value says nothing about the meaning.
        QTest::newRow("bool \"True\"") << "bool" << QByteArray("\"True\"") << true << QVariant(false);
        QTest::newRow("bool 0.0") << "bool" << QByteArray("0.0") << true << QVariant(false);
        // A number is true when it is not zero; cutting 0.5 to an integer first would make it
        // false.
        QTest::newRow("bool 0.5") << "bool" << QByteArray("0.5") << true << QVariant(true);
        QTest::newRow("bool null") << "bool" << QByteArray("null") << false << QVariant();
        QTest::newRow("bool object") << "bool" << QByteArray("{}") << false << QVariant();
    }

    void extractValue()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, json);
        QFETCH(bool, found);
        QFETCH(QVariant, out);
        const QJsonObject object = json.isEmpty() ? QJsonObject() : member(json);
        // Guards the table itself: a typing mistake in a row's JSON would lose the member and make
        // a "not found" row pass for the wrong reason.
        QVERIFY(json.isEmpty() || object.contains("m"));

        // out keeps its sentinel unless the member was found.
        QVariant result;
        bool ok = false;
        // Records whether the variable still holds its starting value, which is compared only for
        // rows that expect no result.
        bool untouched = false;
        if (type == "int") {
            int v = -99;
            ok = QtJson::extractValue(object, "m", v);
            result = v;
            untouched = v == -99;
        } else if (type == "qint64") {
            qint64 v = -99;
            ok = QtJson::extractValue(object, "m", v);
            result = v;
            untouched = v == -99;
        } else if (type == "quint64") {
            // A positive sentinel, because the type is unsigned.
            quint64 v = 99;
            ok = QtJson::extractValue(object, "m", v);
            result = v;
            untouched = v == 99;
        } else if (type == "double") {
            double v = -99;
            ok = QtJson::extractValue(object, "m", v);
            result = v;
            untouched = v == -99;
        } else if (type == "QString") {
            QString v = "sentinel";
            ok = QtJson::extractValue(object, "m", v);
            result = v;
            untouched = v == "sentinel";
        } else if (type == "bool") {
            // A sentinel that differs from the expected value shows the write.
            bool v = !out.toBool();
            // For rows that expect no result the expected variant is invalid and reads as false,
            // so the sentinel is true there.
            const bool initial = v;
            ok = QtJson::extractValue(object, "m", v);
            result = v;
            untouched = v == initial;
        } else {
            QFAIL("unknown type in table");
        }
        // Both outcomes are checked: a found member must give the exact value, and a missing or
        // unusable one must leave the caller's variable alone.
        QCOMPARE(ok, found);
        if (found)
            QCOMPARE(result, out);
        else
            QVERIFY(untouched);
    }

    void xhrObjectVersionRecord()
    {
        XhrObject object;
        object.setObjectName("hidden");
        QCOMPARE(object.version(), 0u);
        object.incrementVersion();
        object.incrementVersion();

        const QVariantMap map = toXhrMap(&object);
        // toXhrMap leaves out the object name, which the lower-level qobject2qvariant includes
        // unless told otherwise.
        QVERIFY(!map.contains("objectName"));
        QCOMPARE(map.value("_").toMap(), (QVariantMap{{"version", 2u}}));
        // With the name gone, the version record is the whole map, and its unsigned 2 is written
        // as a plain number.
        QCOMPARE(QtJson::serialize(map), QByteArray("{\"_\":{\"version\":2}}"));

        const QMetaObject* meta = object.metaObject();
        const int info = meta->indexOfClassInfo("_");
        QVERIFY(info >= 0);
        // The class info is part of what readers of the meta-object see, so its exact text is
        // fixed here.
        QCOMPARE(meta->classInfo(info).value(), "ignore_field=true");
        // Having no setter is what lets qvariant2qobject pass over a version record sent back by
        // the front end.
        QVERIFY(!meta->property(meta->indexOfProperty("_")).isWritable());
    }

    void toXhrMapOfStoredRecord()
    {
        StoredFile file;
        // inherits() compares class names from the meta-object, so the QDjangoModel defined above
        // counts although it is not the database library's class.
        QVERIFY(file.inherits("QDjangoModel"));
        const QVariantMap map = toXhrMap(&file);
        // Of the record's own properties only the name remains; pk, inherited from the model base,
        // is dropped with the others. The keys are sorted, and "_" comes before lower-case
        // letters.
        QCOMPARE(map.keys(), (QStringList{"_", "name"}));

        // Only stored records lose those names.
        Sample plain;
        QVERIFY(toXhrMap(&plain).contains("count"));
        QVERIFY(toXhrMap(nullptr).isEmpty());
    }

    void makePartialResponse()
    {
        // The body brings a version record of its own, which the function has to replace.
        const QVariantMap body{{"_", QVariantMap{{"version", 3}}}, {"alice", QVariantMap{{"online", true}}}};
        const QVariantMap response = ::makePartialResponse("contacts", body);
        QCOMPARE(response.keys(), QStringList{"contacts"});
        const QVariantMap contacts = response.value("contacts").toMap();
        // An exact comparison: the version must be gone, not merely joined by the partial mark.
        QCOMPARE(contacts.value("_").toMap(), (QVariantMap{{"partial", true}}));
        QCOMPARE(contacts.value("alice"), body.value("alice"));
        // Even an empty body gets the mark, so the receiver can tell "nothing changed" from a
        // complete but empty object.
        QCOMPARE(::makePartialResponse("x", {}).value("x").toMap(), (QVariantMap{{"_", QVariantMap{{"partial", true}}}}));
    }
};

// Runs without an application object, so tests added here must not rely on an event loop or the
// application's name.
QTEST_APPLESS_MAIN(tst_QtJson)
#include "tst_QtJson.moc"
