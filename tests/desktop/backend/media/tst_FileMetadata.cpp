/*
 * Runs the functions of media/FileMetadata.h on real files and checks the JSON they give back.
 * initTestCase makes the samples once in a shared temporary folder, and the later tests find them
 * there by name through path(). A report holds the file's size and type at the top and the
 * labelled stream fields in a nested "md" object, which md() reads. Input without audio, video or
 * image must give an empty report, and give it quickly. The last tests hand the report function to
 * FileMetadataGroups and check how element names become labels.
 */
#include "media/FileMetadata.h"
#include "Xhr/Transfers/FileMetadataGroups.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// The media report of files made here with sox, ffmpeg and ImageMagick.
class tst_FileMetadata : public QObject {
    Q_OBJECT
private:
    // Shared by the tests and deleted with its contents when the test object goes away.
    QTemporaryDir m_folder;

    // Joins the name to the folder without checking that it exists, so path("gone.wav") can name a
    // file that was never made.
    QString path(const QString& name) const { return m_folder.filePath(name); }

    // True only when the tool started, ended within 60 seconds, did not crash and returned 0. A
    // tool that fails to start makes waitForFinished() return false too. Its error output is
    // forwarded to the console, so a failed setup shows the tool's own message.
    static bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // A missing "md", a missing key and a value that is no string all come out as an empty string.
    // Comparing with a non-empty text therefore also proves that the field is there.
    static QString md(const QJsonObject& report, const QString& key)
    {
        return report.value(QStringLiteral("md")).toObject().value(key).toString();
    }

private slots:
    void initTestCase()
    {
        // A skip inside initTestCase skips the tests of the whole class, so a machine without one
        // of the tools reports a skip and not a row of failures.
        for (const char* tool : {"sox", "ffmpeg", "convert"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP("sox, ffmpeg or ImageMagick is not installed");
        QVERIFY(m_folder.isValid());
        // Shared ffmpeg options: print errors only, and overwrite without asking, since nobody is
        // there to answer a prompt.
        const QStringList quiet{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")};
        // No input file (-n): a one-second 440 Hz sine, mono, 16 bits at 8000 Hz. audioFile()
        // expects these numbers back as "1 channel" and "8 000 Hz".
        QVERIFY(run(QStringLiteral("sox"), {"-n", "-r", "8000", "-c", "1", "-b", "16", path("tone.wav"), "synth", "1",
                                            "sine", "440"}));
        // One second of video with one audio stream.
        QVERIFY(run(QStringLiteral("ffmpeg"),
                    quiet + QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi",
                                        "-i", "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "aac",
                                        "-shortest", path("clip.mp4")}));
        // Two audio streams that differ in their sampling rate, and a subtitle beside a video.
        QVERIFY(run(QStringLiteral("ffmpeg"),
                    quiet + QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=8000", "-f",
                                        "lavfi", "-i", "sine=frequency=880:duration=1:sample_rate=22050", "-map", "0",
                                        "-map", "1", "-c:a", "pcm_s16le", path("two.mkv")}));
        // One cue from 0 to 0.8 seconds, inside the one second of video it is muxed with below.
        // The file must be closed before ffmpeg reads it, or the buffered text may not be on disk
        // yet.
        QFile subtitles(path("words.srt"));
        QVERIFY(subtitles.open(QIODevice::WriteOnly));
        subtitles.write("1\n00:00:00,000 --> 00:00:00,800\nHello\n\n");
        subtitles.close();
        QVERIFY(run(QStringLiteral("ffmpeg"),
                    quiet + QStringList{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-i",
                                        path("words.srt"), "-c:v", "mpeg4", "-c:s", "srt", path("titled.mkv")}));
        QVERIFY(run(QStringLiteral("convert"), {"-size", "20x10", "xc:red", path("still.png")}));
        QFile text(path("notes.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("Only words, no media here.\n");
        text.close();
        // Opening a pipe for reading normally blocks until a writer appears, and none ever does
        // here. nothingToReport() uses it to show that the reader does not get stuck.
        QVERIFY(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600) == 0);
    }

    void audioFile()
    {
        const QJsonObject report = fileMetadataJson(path("tone.wav"));
        // keys() comes back sorted, so the order in the list is fixed, and one extra or missing
        // top-level key fails the comparison.
        QCOMPARE(report.keys(), (QStringList{"File size", "File type", "md"}));
        // JSON numbers are doubles, hence the cast of the file size before comparing.
        QCOMPARE(report.value("File size").toDouble(), double(QFileInfo(path("tone.wav")).size()));
        QCOMPARE(report.value("File type").toString(), QStringLiteral("Audio"));
        QCOMPARE(md(report, "Format"), QStringLiteral("Wave"));
        QCOMPARE(md(report, "Audio Format"), QStringLiteral("PCM"));
        QCOMPARE(md(report, "Audio Channel(s)"), QStringLiteral("1 channel"));
        QCOMPARE(md(report, "Audio Sampling rate"), QStringLiteral("8 000 Hz"));
        QVERIFY(!md(report, "Duration").isEmpty());
        // Only the six general fields: the name and size of the file are not among them.
        const QJsonObject fields = report.value("md").toObject();
        // Fields of the audio stream carry the prefix "Audio ", the general ones carry none.
        // "Audio Format" is skipped and "Format" is looked up in the list; an unexpected key fails
        // the test and is printed by name.
        for (const QString& key : fields.keys()) {
            if (key.startsWith(QLatin1String("Audio ")))
                continue;
            QVERIFY2((QStringList{"Format Info", "Format", "Duration", "Overall bit rate", "Overall bit rate mode",
                                  "Writing application"})
                         .contains(key),
                     qPrintable(key));
        }
    }

    // The clip has a video and an audio stream, and the type must be "Video": video wins over
    // audio. The width and height are those of the 160x120 test source.
    void videoWithAudio()
    {
        const QJsonObject report = fileMetadataJson(path("clip.mp4"));
        QCOMPARE(report.value("File type").toString(), QStringLiteral("Video"));
        QCOMPARE(md(report, "Video Width"), QStringLiteral("160 pixels"));
        QCOMPARE(md(report, "Video Height"), QStringLiteral("120 pixels"));
        // Only the start is compared here and for the writing application, because the rest of the
        // text can differ with the installed tools.
        QVERIFY(md(report, "Audio Format").startsWith(QLatin1String("AAC")));
        QVERIFY(md(report, "Writing application").startsWith(QLatin1String("Lavf")));
        QCOMPARE(md(report, "Format"), QStringLiteral("MPEG-4"));
    }

    // Both streams want the key "Audio Sampling rate", which can hold one value. The first has
    // 8000 Hz and the second 22050 Hz, so "22.05 kHz" shows that the second one overwrote the
    // first.
    void laterStreamReplacesEarlierFields()
    {
        const QJsonObject report = fileMetadataJson(path("two.mkv"));
        QCOMPARE(report.value("File type").toString(), QStringLiteral("Audio"));
        QCOMPARE(md(report, "Audio Sampling rate"), QStringLiteral("22.05 kHz"));
    }

    // The subtitle stream adds "Text Format" to the video's report but neither changes the type
    // nor earns a report by itself.
    void otherStreamsAddFieldsButNoReport()
    {
        const QJsonObject titled = fileMetadataJson(path("titled.mkv"));
        QCOMPARE(titled.value("File type").toString(), QStringLiteral("Video"));
        QCOMPARE(md(titled, "Text Format"), QStringLiteral("UTF-8"));
        // A subtitle file alone has a text stream only.
        QVERIFY(fileMetadataJson(path("words.srt")).isEmpty());
    }

    void stillImage()
    {
        const QJsonObject report = fileMetadataJson(path("still.png"));
        QCOMPARE(report.value("File type").toString(), QStringLiteral("Image"));
        QCOMPARE(md(report, "Image Width"), QStringLiteral("20 pixels"));
    }

    // The rows cover a regular file without media, a path that does not exist, things that are no
    // regular file (folder, pipe, device) and a null string.
    void nothingToReport_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("text") << path("notes.txt");
        QTest::newRow("missing") << path("gone.wav");
        QTest::newRow("folder") << m_folder.path();
        QTest::newRow("pipe") << path("pipe");
        QTest::newRow("device") << QStringLiteral("/dev/zero");
        QTest::newRow("empty path") << QString();
    }

    void nothingToReport()
    {
        QFETCH(QString, file);
        QElapsedTimer timer;
        timer.start();
        // Starts with an entry of its own, so that a failed read which cleared or replaced the
        // object would be noticed.
        QJsonObject report{{QStringLiteral("left"), 1}};
        QVERIFY(!readMediaInfoMetadata(file, report));
        QCOMPARE(report.value("left").toInt(), 1); // untouched
        QVERIFY(fileMetadataJson(file).isEmpty());
        // A pipe without a writer or an endless device must not hold the caller.
        QVERIFY(timer.elapsed() < 5000);
    }

    // What a posted upload's files carry with this report as the session's provider.
    void uploadFilesCarryTheirReport()
    {
        // The map goes from local path to the file's entry, and attach() changes it in place,
        // calling the given function for the reports. The empty report for notes.txt must leave no
        // "fileMetadata" key at all, not an empty one.
        QVariantMap files{{path("tone.wav"), QVariantMap{{"relpath", "tone.wav"}}},
                          {path("notes.txt"), QVariantMap{{"relpath", "notes.txt"}}}};
        FileMetadataGroups::attach(files, fileMetadataJson);
        const QVariantMap tone = files.value(path("tone.wav")).toMap().value("fileMetadata").toMap();
        QCOMPARE(tone.value("File type").toString(), QStringLiteral("Audio"));
        QCOMPARE(tone.value("md").toMap().value("Audio Format").toString(), QStringLiteral("PCM"));
        QVERIFY(!files.value(path("notes.txt")).toMap().contains("fileMetadata"));
    }

    // Underscores become spaces, with three special cases: "_s_" at the end turns into "(s)", a
    // run such as the four in "Bits____Pixel_Frame_" becomes one space, and leading or trailing
    // ones vanish.
    void fieldLabels_data()
    {
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("label");
        QTest::newRow("words") << "Overall_bit_rate_mode" << "Overall bit rate mode";
        QTest::newRow("info") << "Format_Info" << "Format Info";
        QTest::newRow("plural") << "Channel_s_" << "Channel(s)";
        QTest::newRow("runs of underscores") << "Bits____Pixel_Frame_" << "Bits Pixel Frame";
        QTest::newRow("edges trimmed") << "_Lead_" << "Lead";
        QTest::newRow("plain") << "Width" << "Width";
    }

    void fieldLabels()
    {
        QFETCH(QString, element);
        QFETCH(QString, label);
        QCOMPARE(mediaInfoFieldLabel(element), label);
    }
};

// Needs no display, as the application object is made without a GUI. The .moc include below is
// required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_FileMetadata)
#include "tst_FileMetadata.moc"
