/*
 * Feeds hand-made QVariantMaps to functions that check or reshape an upload or download request,
 * and compares what comes back. The tests share no state and need no order; the one for unreadable
 * paths works on real files in a temporary folder, the others on values alone. QVariantMap keeps
 * its keys sorted, and several results depend on it: which recipient decides the destination,
 * which file is seen before its proxy and in which order paths are reported. Many comparisons take
 * the whole map, so an unexpected extra key fails as surely as a missing one.
 */
#include "Networking/XMPP/PeerDownloadRequest.h"
#include "Xhr/Transfers/FileMetadataGroups.h"
#include "Xhr/Transfers/IncomingDownloadRequest.h"
#include "Xhr/Transfers/PostedUpload.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// The maps a new transfer is made from: a posted upload, the metadata look-ups of its files, a
// download request as the download takes it, and a peer's request as far as a peer may decide it.
class tst_IntakeMaps : public QObject {
    Q_OBJECT

private:
    // An invalid QVariant leaves the relpath key out altogether, which is what the {} in the rows
    // of k7Request does. A valid but empty one would still be inserted.
    static QVariantMap file(const QString& fileName, const QVariant& relpath, qlonglong size = 10)
    {
        QVariantMap entry{{"fileName", fileName}, {"totalBytes", size}};
        if (relpath.isValid())
            entry.insert("relpath", relpath);
        return entry;
    }

private slots:
    // The enum values travel as int, so the type needs no registration as a metatype for the data
    // table.
    void destination_data()
    {
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<int>("destination");
        const int persons = int(PostedUpload::Destination::Persons);
        const int library = int(PostedUpload::Destination::Library);
        const int project = int(PostedUpload::Destination::Project);
        QTest::newRow("persons only") << QStringList{"a\\40x.com@chat", "b\\40y.com@chat"} << persons;
        QTest::newRow("library") << QStringList{"a\\40x.com@chat", "library@morvanta"} << library;
        QTest::newRow("projects") << QStringList{"projects@morvanta"} << project;
        // Recipients become map keys, so their sorted order counts and not the order in the row:
        // "library@morvanta" comes before "projects@morvanta". In the next row "alpha@morvanta"
        // sorts before the library and makes it a project.
        QTest::newRow("first K7 key decides") << QStringList{"library@morvanta", "projects@morvanta"} << library;
        QTest::newRow("first K7 key decides, other order") << QStringList{"alpha@morvanta", "library@morvanta"} << project;
        // Only the exact lower case "library" is the library. Another name at a K7 account,
        // "Library" included, counts as a project.
        QTest::newRow("case matters") << QStringList{"Library@morvanta"} << project;
        QTest::newRow("none") << QStringList{} << persons;
    }
    void destination()
    {
        QFETCH(QStringList, recipients);
        QFETCH(int, destination);
        QVariantMap map;
        // The destination is read from the keys; the status only gives each recipient a realistic
        // value.
        for (const QString& r : recipients)
            map.insert(r, QVariantMap{{"remoteStatus", "pending"}});
        QCOMPARE(int(PostedUpload::destinationOf(map)), destination);
    }

    // The part before the last separator of either kind, with the separators inside it left as
    // they are. "x/y\a.jpg" is cut at the backslash and gives "x/y". "//a.jpg" is cut at the
    // second slash, and the "/" that remains is dropped.
    void folderPart_data()
    {
        QTest::addColumn<QString>("relpath");
        QTest::addColumn<QString>("part");
        QTest::newRow("nested") << "photos/2019/a.jpg" << "photos/2019";
        QTest::newRow("bare name") << "a.jpg" << "";
        QTest::newRow("leading slash") << "/a.jpg" << "";
        QTest::newRow("backslashes kept") << "x\\y\\a.jpg" << "x\\y";
        QTest::newRow("mixed, last separator wins") << "x/y\\a.jpg" << "x/y";
        QTest::newRow("a lone slash is no folder") << "//a.jpg" << "";
        QTest::newRow("empty") << "" << "";
    }
    void folderPart()
    {
        QFETCH(QString, relpath);
        QFETCH(QString, part);
        QCOMPARE(PostedUpload::folderPart(relpath), part);
    }

    // The same posted files and folder, shaped for each kind of destination.
    void shapedUpload_data()
    {
        // Persons get a bucket id, folders and metadata. The library takes a flat list without any
        // of these. Projects keep the folders, but get neither bucket nor metadata.
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<bool>("bucket");
        QTest::addColumn<bool>("folderKept");
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<bool>("metadataAsked");
        QTest::newRow("persons") << "a\\40x.com@chat" << true << true << "shots/day1" << true;
        QTest::newRow("library") << "library@morvanta" << false << false << "" << false;
        QTest::newRow("projects") << "projects@morvanta" << false << true << "shots/day1" << false;
    }
    void shapedUpload()
    {
        QFETCH(QString, recipient);
        QFETCH(bool, bucket);
        QFETCH(bool, folderKept);
        QFETCH(QString, relativePath);
        QFETCH(bool, metadataAsked);
        // The second entry is a folder posted among the files; unlike the file it has no
        // totalBytes. It has to leave the files and, where folders are kept, appear under
        // "folders" with its fileName renamed to folderPath.
        const QVariantMap posted{
            {"recipients", QVariantMap{{recipient, QVariantMap{{"remoteStatus", "pending"}}}}},
            {"name", "shots"},
            {"files", QVariantMap{{"/home/u/shots/day1/a.exr", file("/home/u/shots/day1/a.exr", "shots/day1/a.exr")},
                                  {"/home/u/shots/day1", QVariantMap{{"fileName", "/home/u/shots/day1"},
                                                                      {"relpath", "shots/day1"}}}}}};
        QStringList described;
        // The callback gets the files by reference so that it can add metadata to them. Here it
        // only notes the keys, so a list that stays empty shows that no metadata was asked for.
        const QVariantMap shaped = PostedUpload::shaped(posted, "bucket-7", [&described](QVariantMap& files) {
            described = files.keys();
        });
        QCOMPARE(shaped.value("name").toString(), QString("shots"));
        const QVariantMap files = shaped.value("files").toMap();
        QCOMPARE(files.keys(), QStringList{"/home/u/shots/day1/a.exr"});
        const QVariantMap a = files.first().toMap();
        // The posted relpath names the file itself; it gives way to relativePath, which holds only
        // its folder: "shots/day1/a.exr" becomes "shots/day1".
        QVERIFY(!a.contains("relpath"));
        QCOMPARE(a.value("relativePath").toString(), relativePath);
        QCOMPARE(a.value("totalBytes").toLongLong(), 10);
        // Tests for the key itself: a bucketId that is present but blank would not pass for the
        // library and projects.
        QCOMPARE(a.contains("bucketId"), bucket);
        if (bucket)
            QCOMPARE(a.value("bucketId").toString(), QString("bucket-7"));
        QCOMPARE(described.isEmpty(), !metadataAsked);
        const QVariantMap folders = shaped.value("folders").toMap();
        if (folderKept) {
            QCOMPARE(folders, (QVariantMap{{"/home/u/shots/day1", QVariantMap{{"folderPath", "/home/u/shots/day1"},
                                                                              {"relpath", "shots/day1"}}}}));
        } else {
            QVERIFY(folders.isEmpty());
        }
    }

    // Without a files entry the map comes back unchanged. The null callback shows that it isn't
    // called on this path.
    void uploadWithoutFilesIsLeftAlone()
    {
        const QVariantMap posted{{"name", "x"}, {"status", "running"}};
        QCOMPARE(PostedUpload::shaped(posted, "b", nullptr), posted);
    }

    void destinationProperties_data()
    {
        QTest::addColumn<QVariantMap>("upload");
        QTest::addColumn<QVariantMap>("properties");
        // The values of the recipients are empty maps, as only their keys decide which set of
        // properties applies.
        const QVariantMap library{{"library@morvanta", QVariantMap()}};
        const QVariantMap projects{{"projects@morvanta", QVariantMap()}};
        const QVariantMap persons{{"a\\40x.com@chat", QVariantMap()}};
        const QVariantMap destination{{"id", "folder-42"}, {"name", "Spring"}};
        QTest::newRow("library defaults")
            << QVariantMap{{"recipients", library}, {"agencyId", "ag1"}}
            << QVariantMap{{"k7Type", "library"}, {"k7UploadRootFolderId", "library"}, {"k7UploadAgencyId", "ag1"}};
        // A type that the upload already has wins over the default. The agency key is written even
        // when the upload names no agency.
        QTest::newRow("library keeps its type")
            << QVariantMap{{"recipients", library}, {"k7Type", "archive"}}
            << QVariantMap{{"k7Type", "archive"}, {"k7UploadRootFolderId", "library"}, {"k7UploadAgencyId", ""}};
        // For a project the root folder is the id of the selected destination, "folder-42" here;
        // for the library it is the fixed word "library".
        QTest::newRow("project root is the destination")
            << QVariantMap{{"recipients", projects}, {"selectedDestination", destination}, {"agencyId", "ag2"}}
            << QVariantMap{{"k7Type", "projects"}, {"k7UploadRootFolderId", "folder-42"}, {"k7UploadAgencyId", "ag2"}};
        // An empty type is replaced like a missing one, and without a selected destination the
        // root folder key is still written.
        QTest::newRow("project with an empty type")
            << QVariantMap{{"recipients", projects}, {"k7Type", ""}}
            << QVariantMap{{"k7Type", "projects"}, {"k7UploadRootFolderId", ""}, {"k7UploadAgencyId", ""}};
        // The agency is left out for persons, even though the upload names one.
        QTest::newRow("persons go through storage") << QVariantMap{{"recipients", persons}, {"agencyId", "ag1"}}
                                                    << QVariantMap{{"isS3Transfer", true}};
        QTest::newRow("persons keep a given type") << QVariantMap{{"recipients", persons}, {"k7Type", "x"}}
                                                   << QVariantMap{{"isS3Transfer", true}, {"k7Type", "x"}};
    }
    void destinationProperties()
    {
        QFETCH(QVariantMap, upload);
        QFETCH(QVariantMap, properties);
        QCOMPARE(PostedUpload::destinationProperties(upload), properties);
    }

    // Files are checked before folders, each in key order, and a path of the wrong kind counts as
    // unreadable: a directory listed as a file, or a file listed as a folder.
    void unreadablePaths()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString readable = dir.filePath("a.mov");
        const QString locked = dir.filePath("locked.mov");
        for (const QString& path : {readable, locked}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        // Leaves the owner the right to write only, so the file exists but can't be opened for
        // reading.
        QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
        const QString missing = dir.filePath("gone.mov");
        // The keys "1" to "5" fix the order of the report. The temporary folder appears both as a
        // file, where it is reported, and as a folder, where it is accepted.
        const QVariantMap upload{
            {"files", QVariantMap{{"1", QVariantMap{{"fileName", readable}}},
                                  {"2", QVariantMap{{"fileName", missing}}},
                                  {"3", QVariantMap{{"fileName", dir.path()}}},
                                  {"4", QVariantMap{{"fileName", ""}}}}},
            {"folders", QVariantMap{{dir.path(), QVariantMap{{"folderPath", dir.path()}}},
                                    {readable, QVariantMap{{"folderPath", readable}}}}}};
        // Three paths come from the files; the last is the readable file that was listed as a
        // folder.
        QStringList expected{missing, dir.path(), "", readable};
        QVariantMap withLocked = upload;
        // Rights that read any file make a locked file readable; the case then cannot be shown.
        if (!QFileInfo(locked).isReadable()) {
            QVariantMap files = withLocked.value("files").toMap();
            files.insert("5", QVariantMap{{"fileName", locked}});
            withLocked.insert("files", files);
            // Key "5" sorts after "4", so the locked file follows the three other files and
            // precedes the folder entry, which is index 3.
            expected.insert(3, locked);
        }
        QCOMPARE(PostedUpload::unreadablePaths(withLocked), expected);
    }

    // Files of one folder whose names differ only in their number form a group, and at most three
    // of a group are asked for metadata. This keeps a long image sequence from costing a look-up
    // per frame.
    void metadataGroups()
    {
        QStringList paths;
        // Padded to three digits, shot001 to shot100. Together with "a/shot.exr", which has no
        // number, they make one group of 101 that yields its first three.
        for (int i = 1; i <= 100; ++i)
            paths << QString("a/shot%1.exr").arg(i, 3, 10, QLatin1Char('0'));
        // The .md5, .MXF and .MSG paths are absent from the expected list; a file name without an
        // extension is still represented.
        paths << "a/readme.md5" << "a/CLIP.MXF" << "b/shot001.exr" << "a/shot.exr" << "a/take1.mov" << "noext"
              << "a/x.MSG";
        // The digits 4, 1, 3 and 2, out of order on purpose. Sorted by number, the first three
        // represent the group and the fourth is left out.
        for (const char* digit : {"\u0664", "\u0661", "\u0663", "\u0662"})
            paths << QString::fromUtf8("c/clip%1.mov").arg(QString::fromUtf8(digit));
        // With the input reversed, the expected order can only come from the function's own
        // sorting.
        std::reverse(paths.begin(), paths.end());
        // Groups run by folder, then stem; Arabic-Indic digits are decimal digits too.
        QCOMPARE(FileMetadataGroups::representatives(paths),
                 (QStringList{"noext", "a/shot.exr", "a/shot001.exr", "a/shot002.exr", "a/take1.mov", "b/shot001.exr",
                              QString::fromUtf8("c/clip\u0661.mov"), QString::fromUtf8("c/clip\u0662.mov"),
                              QString::fromUtf8("c/clip\u0663.mov")}));
    }

    void metadataAttached()
    {
        QVariantMap files;
        for (int i = 1; i <= 5; ++i)
            files.insert(QString("a/f%1.dpx").arg(i), QVariantMap{{"totalBytes", i}});
        // Replaces the plain entry made by the loop, so the first file of the group starts with
        // metadata of its own.
        files.insert("a/f1.dpx", QVariantMap{{"totalBytes", 1}, {"fileMetadata", QVariantMap{{"kept", true}}}});
        files.insert("a/sum.chk", QVariantMap{{"totalBytes", 2}});
        files.insert("b/none.wav", QVariantMap{{"totalBytes", 3}});
        QStringList asked;
        FileMetadataGroups::attach(files, [&asked](const QString& path) {
            asked << path;
            // An empty object stands for a file about which nothing could be found.
            return path.startsWith("b/") ? QJsonObject() : QJsonObject{{"codec", path}};
        });
        // The representatives of the group are f1, f2 and f3. f1 already has metadata and isn't
        // asked again, and f4 doesn't move up to take its place.
        QCOMPARE(asked, (QStringList{"a/f2.dpx", "a/f3.dpx", "b/none.wav"}));
        QCOMPARE(files.value("a/f1.dpx").toMap().value("fileMetadata").toMap(), (QVariantMap{{"kept", true}}));
        QCOMPARE(files.value("a/f2.dpx").toMap().value("fileMetadata").toMap(), (QVariantMap{{"codec", "a/f2.dpx"}}));
        // Untouched for three different reasons: f4 is past the first three of its group, sum.chk
        // is never asked about, and none.wav was asked about but got an empty answer, which must
        // not leave an empty entry behind.
        for (const char* untouched : {"a/f4.dpx", "a/sum.chk", "b/none.wav"})
            QVERIFY2(!files.value(untouched).toMap().contains("fileMetadata"), untouched);
    }

    // A K7 request without the sender's reports, in key order of its files.
    void k7Request_data()
    {
        QTest::addColumn<QVariantMap>("files");
        QTest::addColumn<QVariantMap>("progress");
        // An original of zero bytes is dropped and takes a proxy that comes later in key order
        // with it, although that proxy has 10 bytes.
        QTest::newRow("empty original drops a later proxy")
            << QVariantMap{{"a", file("clip.mov", {}, 0)}, {"b", file("clip_proxy.mp4", {}, 10)}} << QVariantMap{};
        // Here the proxy has the smaller key and is seen first. It stays in the files, but with
        // progress 0 instead of 10, while the empty original is dropped.
        QTest::newRow("earlier proxy stays empty")
            << QVariantMap{{"a", file("clip_proxy.mp4", {}, 10)}, {"b", file("clip.mov", {}, 0)}}
            << QVariantMap{{"a", 0}};
        // The other way round nothing spreads: the proxy of zero bytes goes and the original keeps
        // its 5.
        QTest::newRow("empty proxy drops itself only")
            << QVariantMap{{"a", file("clip.mov", {}, 5)}, {"b", file("clip_proxy.mov", {}, 0)}}
            << QVariantMap{{"a", 5}};
        // Empty x.mov is dropped alone: y_proxy.mov belongs to another original, and x.tar.gz
        // shares only the start of its name.
        QTest::newRow("other files untouched")
            << QVariantMap{{"a", file("x.mov", {}, 0)}, {"b", file("y_proxy.mov", {}, 3)}, {"c", file("x.tar.gz", {}, 4)}}
            << QVariantMap{{"b", 3}, {"c", 4}};
    }
    void k7Request()
    {
        QFETCH(QVariantMap, files);
        QFETCH(QVariantMap, progress);
        // The type key together with the absence of remoteInfo makes the function fill in the
        // reports itself; the rows of requestWithReportsIsTakenAsIs lack one or the other
        // condition.
        const QVariantMap request{{"type", ""}, {"uniqueID", "{u}"}, {"files", files}};
        const QVariantMap prepared = IncomingDownloadRequest::prepared(request);
        const QVariantMap info = prepared.value("remoteInfo").toMap();
        // The sender counts as finished from the start, and each file that remains as fully sent
        // unless its original was empty.
        QCOMPARE(info.value("remoteStatus").toString(), QString("complete"));
        QCOMPARE(info.value("uniqueID").toString(), QString("{u}"));
        QCOMPARE(info.value("remoteProgress").toMap(), progress);
        const QVariantMap kept = prepared.value("files").toMap();
        // Files and progress must have the same keys, so a file that was dropped leaves no
        // progress behind.
        QCOMPARE(kept.keys(), progress.keys());
        for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
            const QVariantMap entry = it.value().toMap();
            // The key of the file becomes its url, and its name is kept a second time as
            // originalFileName.
            QCOMPARE(entry.value("url").toString(), it.key());
            QCOMPARE(entry.value("originalFileName"), entry.value("fileName"));
        }
    }

    // A request without a type, or one that brings its own remoteInfo, keeps its files as they
    // are. The file of zero bytes, which k7Request would drop, is there to show this.
    void requestWithReportsIsTakenAsIs_data()
    {
        QTest::addColumn<QVariantMap>("request");
        const QVariantMap files{{"a", file("clip.mov", {}, 0)}};
        QTest::newRow("peer") << QVariantMap{{"uniqueID", "{u}"}, {"files", files}};
        QTest::newRow("K7 with its own reports")
            << QVariantMap{{"type", "library"}, {"remoteInfo", QVariantMap{{"remoteStatus", "running"}}}, {"files", files}};
    }
    void requestWithReportsIsTakenAsIs()
    {
        QFETCH(QVariantMap, request);
        const QVariantMap prepared = IncomingDownloadRequest::prepared(request);
        // For the peer row both sides are invalid QVariants, so this also shows that no remoteInfo
        // was made up.
        QCOMPARE(prepared.value("remoteInfo"), request.value("remoteInfo"));
        const QVariantMap entry = prepared.value("files").toMap().value("a").toMap();
        QCOMPARE(entry.value("totalBytes").toLongLong(), 0);
        QVERIFY(!entry.contains("url"));
        // The one addition made to these requests too: originalFileName is set, url is not.
        QCOMPARE(entry.value("originalFileName").toString(), QString("clip.mov"));
    }

    // The sender named inside the request has to be the account that the message came from. Case
    // and the resource after the slash don't count in that comparison.
    void peerRequestSender_data()
    {
        QTest::addColumn<QVariant>("claimed");
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<bool>("accepted");
        const QString bob = "bob\\40x.com@chat.example";
        QTest::newRow("same") << QVariant(bob) << bob << true;
        QTest::newRow("case and resource") << QVariant("Bob\\40X.com@chat.example/desk") << bob << true;
        QTest::newRow("someone else") << QVariant("eve\\40x.com@chat.example") << bob << false;
        // A peer can't pass a request off as one from a K7 account, as the envelope shows who
        // really sent it.
        QTest::newRow("a K7 account") << QVariant("projects@morvanta") << bob << false;
        QTest::newRow("unnamed") << QVariant() << bob << false;
        QTest::newRow("no envelope") << QVariant(bob) << "" << false;
        // What went out without a recipient comes back to the own account: never an offer.
        const QString own = "me\\40x.com@chat.example";
        QTest::newRow("the own account") << QVariant(own) << own << false;
        QTest::newRow("the own account, another resource") << QVariant("Me\\40x.com@chat.example/desk")
                                                           << "Me\\40x.com@chat.example/desk" << false;
    }
    void peerRequestSender()
    {
        QFETCH(QVariant, claimed);
        QFETCH(QString, envelope);
        QFETCH(bool, accepted);
        QVariantMap request{{"uniqueID", "{u}"}};
        // The unnamed row leaves the sender key out entirely.
        if (claimed.isValid())
            request.insert("sender", claimed);
        QVariantMap kept;
        QString refusal;
        QCOMPARE(PeerDownloadRequest::accept(request, envelope, "me\\40x.com@chat.example", kept, refusal), accepted);
        if (accepted) {
            QCOMPARE(kept.value("sender").toString(), envelope);
            QVERIFY(refusal.isEmpty());
        } else {
            // The refusal names the real sender, so a log line tells where the request came from.
            QVERIFY(refusal.contains(envelope));
        }
    }

    // The request is rebuilt from a list of accepted keys, both at the top and within each file.
    // Whatever describes the state of a download on the receiving side is left out, so a peer
    // can't set it.
    void peerRequestKeepsOnlyAnOffer()
    {
        const QString bob = "bob\\40x.com@chat.example";
        const QVariantMap offeredFile{{"fileName", "a.mov"}, {"relativePath", "shots"}, {"url", "s3://b/a.mov"},
                                      {"totalBytes", 10}, {"MD5Checksum", "abc"}, {"fileId", "f1"}, {"bucketId", "b1"},
                                      {"fileMetadata", QVariantMap{{"codec", "h264"}}}};
        QVariantMap sentFile = offeredFile;
        // These four describe progress and state of the receiver's own download, or where it
        // fetches from, and must not survive.
        sentFile.insert("transferredBytes", 10);
        sentFile.insert("complete", true);
        sentFile.insert("effectiveUrlString", "http://elsewhere/");
        sentFile.insert("segDownloadProgressColumn", QByteArray("x"));
        const QVariantMap offer{{"name", "/a.mov"}, {"description", "d"}, {"started", 1234}, {"uniqueID", "{u}"},
                                {"isS3Transfer", true}, {"formData", QVariantMap{{"k", "v"}}},
                                {"remoteInfo", QVariantMap{{"remoteStatus", "running"}}}};
        // Starts from the acceptable part and adds what has to be dropped or replaced, so that the
        // offer can serve as the expected result further down.
        QVariantMap request = offer;
        request.insert("sender", bob);
        request.insert("status", "running");
        request.insert("type", "projects");
        // The receiver decides where files are stored; taken over, this would let a peer choose
        // the folder.
        request.insert("downloadLocation", "/etc");
        request.insert("errorString", "x");
        request.insert("remoteInfoColumn", QByteArray("{}"));
        request.insert("files", QVariantMap{{"shots/a.mov", sentFile}});
        QVariantMap kept;
        QString refusal;
        QVERIFY(PeerDownloadRequest::accept(request, bob, "me\\40x.com@chat.example", kept, refusal));
        // Only three entries differ from the offer: the sender, a status that is "pending"
        // although the peer sent "running", and the files without the four extra keys. The key
        // "shots/a.mov" and the peer's remoteInfo pass unchanged.
        QVariantMap expected = offer;
        expected.insert("sender", bob);
        expected.insert("status", "pending");
        expected.insert("files", QVariantMap{{"shots/a.mov", offeredFile}});
        QCOMPARE(kept, expected);
    }
};

// A QCoreApplication is enough here, so the test also runs where there is no display.
QTEST_GUILESS_MAIN(tst_IntakeMaps)
#include "tst_IntakeMaps.moc"
