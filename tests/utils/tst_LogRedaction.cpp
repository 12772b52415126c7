/*
 * Checks how the LogRedaction functions shorten or mask sensitive text before it may be logged.
 * One table drives everything: each row names a kind of value, gives the raw bytes and the text
 * expected in the log, and the test slot picks the function by that kind. Qt Test runs the slot
 * once per row, pairing it with the table through the shared name and the _data suffix. No event
 * loop or window is needed.
 */
#include "utils/LogRedaction.h"

#include <QtTest>

class tst_LogRedaction : public QObject {
    Q_OBJECT
private slots:
    void redaction_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("logged");

        // The ellipsis is built from its code point, so the expected text does not depend on the
        // source file's encoding.
        const QString e = QString(QChar(0x2026));
        QTest::newRow("token: first four characters") << "token" << QByteArray("eyJhbGciOiJIUzI1NiJ9.payload.sig")
                                                      << "eyJh" + e;
        // Nine characters are too few to show a prefix, so just the ellipsis appears; an empty
        // token below stays empty, which tells "none" from "hidden".
        QTest::newRow("token: too short to show any") << "token" << QByteArray("abcdef123") << e;
        QTest::newRow("token: empty") << "token" << QByteArray() << "";
        // The mask has a fixed width, so seven characters and sixteen both give three stars and
        // the length does not leak.
        QTest::newRow("password") << "secret" << QByteArray("hunter2") << "***";
        QTest::newRow("SASL exchange") << "secret" << QByteArray("AGNgcDQqCPAoy4Qt") << "***";
        QTest::newRow("no password") << "secret" << QByteArray() << "";

        QTest::newRow("signed URL loses its query")
            << "url" << QByteArray("https://bucket.s3.example.com/up/file.bin?X-Amz-Signature=abc&X-Amz-Credential=k")
            << "https://bucket.s3.example.com/up/file.bin";
        QTest::newRow("user info and fragment go too")
            << "url" << QByteArray("https://alice:pw@mt.example.com:8443/login?token=t#access_token=x")
            << "https://mt.example.com:8443/login";
        QTest::newRow("plain URL unchanged") << "url" << QByteArray("https://mt.example.com/config")
                                             << "https://mt.example.com/config";

        // Member names match regardless of case and also as part of a longer name: accessToken,
        // clientSecret and JWT are masked. A masked object goes as a whole, and the output is
        // compact with sorted keys.
        QTest::newRow("JSON: secret members masked at any depth")
            << "json"
            << QByteArray(R"({"login": "alice", "password": "pw", "user": {"accessToken": "t", "JWT": {"a": 1}},
                              "items": [{"clientSecret": "s", "size": 3}]})")
            << R"({"items":[{"clientSecret":"***","size":3}],"login":"alice","password":"***","user":{"JWT":"***","accessToken":"***"}})";
        QTest::newRow("JSON: array body") << "json" << QByteArray(R"([{"token": 5}, "plain"])")
                                          << R"([{"token":"***"},"plain"])";
        QTest::newRow("JSON: nothing to mask") << "json" << QByteArray(R"({"name": "report.pdf"})")
                                               << R"({"name":"report.pdf"})";
        // The text holds 10 + 1 + 11 = 22 bytes; the log names that size and none of the content.
        QTest::newRow("not JSON: only the size") << "json" << QByteArray("user=alice&password=pw")
                                                 << "[22 bytes, not JSON]";
        QTest::newRow("empty body") << "json" << QByteArray() << "";
    }
    void redaction()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, input);
        QFETCH(QString, logged);

        QString out;
        if (kind == "token")
            out = LogRedaction::token(QString::fromUtf8(input));
        else if (kind == "secret")
            out = LogRedaction::secret(QString::fromUtf8(input));
        else if (kind == "url")
            out = LogRedaction::url(QString::fromUtf8(input));
        else
            out = LogRedaction::jsonBody(input);
        QCOMPARE(out, logged);
    }
};

QTEST_GUILESS_MAIN(tst_LogRedaction)
#include "tst_LogRedaction.moc"
