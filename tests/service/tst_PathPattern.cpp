/*
 * Checks which paths a compiled PathPattern matches as a whole and what its wildcards take from
 * them. Two table-driven tests pass each pattern through the constructor, isValid() and match():
 * one with well-formed patterns, one with patterns that must be invalid and then match nothing. A
 * last test sends a very long path through the same calls. The tests share no state; each builds
 * its own pattern.
 */
#include "PathPattern.h"

#include <QtTest>

#include <string>
#include <vector>

class tst_PathPattern : public QObject {
    Q_OBJECT
private slots:
    // parts: what the wildcards took, joined with '|'; empty when the path does not match.
    void matchesTheWholePath_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<QString>("parts");
        auto row = [](const char* name, const char* pattern, const char* path, bool matches, const char* parts = "") {
            QTest::newRow(name) << QString::fromUtf8(pattern) << QString::fromUtf8(path) << matches << QString::fromUtf8(parts);
        };
        row("literal", "/users/me", "/users/me", true);
        row("literal, a segment more", "/users/me", "/users/me/plans", false);
        row("literal, a segment less", "/users/me/plans", "/users/me", false);
        row("literal, trailing slash kept", "/v2/transfers/", "/v2/transfers/", true);
        row("literal, trailing slash missing", "/v2/transfers/", "/v2/transfers", false);
        row("literal, case", "/users/me", "/Users/me", false);
        row("segment", "/storage/*", "/storage/a b.bin", true, "a b.bin");
        row("segment, empty", "/storage/*", "/storage/", false);
        row("segment, not two", "/storage/*", "/storage/a/b", false);
        row("segment between literals", "/folders/*/metadata", "/folders/f-1/metadata", true, "f-1");
        row("choice, first", "/v2/{kelbox|s3}/upload", "/v2/kelbox/upload", true, "kelbox");
        row("choice, second", "/v2/{kelbox|s3}/upload", "/v2/s3/upload", true, "s3");
        row("choice, none of them", "/v2/{kelbox|s3}/upload", "/v2/s4/upload", false);
        row("rest, one segment", "/s3/**", "/s3/key", true, "key");
        row("rest, slashes and a newline", "/s3/**", "/s3/a/b\n/c", true, "a/b\n/c");
        // After the literal "/s3/" one character is left, the second slash, so ** takes "/". Empty
        // segments count as long as something remains.
        row("rest, empty segments", "/s3/**", "/s3//", true, "/");
        row("rest, nothing", "/s3/**", "/s3/", false);
        row("rest, no slash", "/s3/**", "/s3", false);
        row("rest before a literal", "/projects/**/metadata", "/projects/a/b/metadata", true, "a/b");
        // The literal after ** has to end the path: stopping at the first /metadata would take
        // only "a" and leave the second one over.
        row("rest before a literal, greedy", "/projects/**/metadata", "/projects/a/metadata/metadata", true,
            "a/metadata");
        row("rest before a literal, nothing between", "/projects/**/metadata", "/projects//metadata", false);
        row("rest before a literal, without it", "/projects/**/metadata", "/projects/a/b", false);
        // Each choice or wildcard adds one part, from left to right: s3, then x/y, then z.
        row("parts in order", "/v2/{kelbox|s3}/files/**/as/*", "/v2/s3/files/x/y/as/z", true, "s3|x/y|z");
    }
    void matchesTheWholePath()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(bool, matches);
        QFETCH(QString, parts);
        const PathPattern compiled(pattern.toStdString());
        QVERIFY(compiled.isValid());
        // The old entry shows whether match() replaces the contents: if it only appended, the
        // joined parts would begin with "left over".
        std::vector<std::string> taken{"left over"};
        QCOMPARE(compiled.match(path.toStdString(), &taken), matches);
        if (!matches)
            return;
        QStringList joined;
        for (const std::string& part : taken)
            joined.append(QString::fromStdString(part));
        QCOMPARE(joined.join(QLatin1Char('|')), parts);
    }

    // A pattern written as a regular expression matches nothing, rather than its own text.
    void regularExpressionsAreRefused_data()
    {
        QTest::addColumn<QString>("pattern");
        // Besides regular expressions the list holds near misses of the pattern syntax itself: a
        // second **, an empty choice and a * that does not fill its segment.
        for (const char* pattern : {"/transfers/(.+)", "/s3/[\\s\\S]+", "/me/.*", "/storage/[^/]+", "/a/**/b/**",
                                    "/v2/(kelbox|s3)", "/v2/{kelbox|}", "/items/*x"})
            QTest::newRow(pattern) << QString::fromUtf8(pattern);
    }
    void regularExpressionsAreRefused()
    {
        QFETCH(QString, pattern);
        const PathPattern compiled(pattern.toStdString());
        QVERIFY(!compiled.isValid());
        QVERIFY(!compiled.match(pattern.toStdString()));
    }

    // A path of a million characters in half a million segments matches in one pass.
    void aLongPathMatches()
    {
        std::string path = "/projects";
        // Starting from 9 characters and adding 2 each time, the loop ends at 1000001.
        while (path.size() < 1000000)
            path += "/a";
        path += "/metadata";
        std::vector<std::string> parts;
        QVERIFY(PathPattern("/projects/**/metadata").match(path, &parts));
        QCOMPARE(parts.size(), size_t(1));
        // The slashes around the part belong to the literals, so 19 characters are not taken:
        // 1000010 in all leaves 999991.
        QCOMPARE(parts.front().size(), path.size() - std::string("/projects//metadata").size());
        // A single * stays within one segment, so the same path must be turned down at this length
        // too.
        QVERIFY(!PathPattern("/projects/*/metadata").match(path));
    }
};

QTEST_GUILESS_MAIN(tst_PathPattern)
#include "tst_PathPattern.moc"
