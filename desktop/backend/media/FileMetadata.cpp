/*
 * Reads the technical data of a media file through MediaInfo and returns it as JSON. The path is
 * opened once and checked to be a regular file; the library then reads through that descriptor,
 * and its XML report is flattened into one object of labels and values. A file without a video,
 * audio or image track counts as unreadable, and fileMetadataJson then gives an empty object.
 */
#include "media/FileMetadata.h"

#include <MediaInfo/MediaInfo.h>

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QStringList generalFields{QStringLiteral("Format_Info"),       QStringLiteral("Format"),
                                QStringLiteral("Duration"),          QStringLiteral("Overall_bit_rate"),
                                QStringLiteral("Overall_bit_rate_mode"), QStringLiteral("Writing_application")};

// A descriptor of the file, opened without waiting (a pipe would block an open for reading),
// kept only when it is a regular file; -1 otherwise.
int openRegularFile(const QString& path, qint64& size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    // The check uses the open descriptor rather than the path, so the type and size belong to the
    // file that is read later, even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = status.st_size;
    return fd;
}

QString reportOf(int fd)
{
    MediaInfoLib::MediaInfo reader;
    reader.Option(__T("Internet"), __T("No"));
    // Headers only: a long file is not read through on the GUI thread.
    reader.Option(__T("ParseSpeed"), __T("0"));
    // The reader opens the very file checked above, by its descriptor, not the path again.
    const QString name = QStringLiteral("/proc/self/fd/%1").arg(fd);
    // Open returns the number of files opened, so 0 means failure. The descriptor must stay open
    // until this function returns, because the name refers to it.
    if (reader.Open(name.toStdWString()) == 0)
        return QString();
    // The older report form keeps the "File" root the report is read from.
    reader.Option(__T("Inform"), __T("OLDXML"));
    const QString report = QString::fromStdWString(reader.Inform());
    reader.Close();
    return report;
}
} // namespace

QString mediaInfoFieldLabel(const QString& elementName)
{
    QString label = elementName;
    // Repeated because one pass only halves a run: four underscores become two, then one. "_s_"
    // has to be replaced before the single underscores, or "Channel_s_" would end as "Channel s"
    // instead of "Channel(s)".
    while (label.contains(QLatin1String("__")))
        label.replace(QLatin1String("__"), QLatin1String("_"));
    label.replace(QLatin1String("_s_"), QLatin1String("(s)"));
    label.replace(QLatin1Char('_'), QLatin1Char(' '));
    return label.trimmed();
}

bool readMediaInfoMetadata(const QString& path, QJsonObject& out)
{
    qint64 size = 0;
    const int fd = openRegularFile(path, size);
    if (fd < 0)
        return false;
    const QString report = reportOf(fd);
    ::close(fd);
    if (report.isEmpty())
        return false;

    QDomDocument document;
    document.setContent(report);
    // If the report is not valid XML, this element is null, the loop does not run, and the
    // function returns false with out untouched.
    const QDomElement file = document.documentElement().firstChildElement(QStringLiteral("File"));
    QJsonObject md;
    bool video = false, audio = false, image = false;
    for (QDomElement track = file.firstChildElement(QStringLiteral("track")); !track.isNull();
         track = track.nextSiblingElement(QStringLiteral("track"))) {
        const QString type = track.attribute(QStringLiteral("type"));
        if (type.isEmpty())
            continue;
        const bool general = type == QLatin1String("General");
        for (QDomNode node = track.firstChild(); !node.isNull(); node = node.nextSibling()) {
            if (!node.isElement())
                continue;
            const QString name = node.nodeName();
            // Compared with the raw element name, before underscores are turned into spaces.
            if (general && !generalFields.contains(name))
                continue;
            // General fields stand alone, as "Duration"; others carry their track type, as "Audio
            // Duration". With two audio tracks the keys coincide and the later track's value
            // remains.
            const QString key = general ? mediaInfoFieldLabel(name) : type + QLatin1Char(' ') + mediaInfoFieldLabel(name);
            md.insert(key, node.firstChild().nodeValue());
        }
        video = video || type == QLatin1String("Video");
        audio = audio || type == QLatin1String("Audio");
        image = image || type == QLatin1String("Image");
    }
    if (!video && !audio && !image)
        return false;
    // One type is reported, video before audio before image: a film with sound is "Video", and a
    // song with a cover picture is "Audio" when the cover is listed as an image track. The size is
    // a double because JSON numbers are; whole bytes stay exact up to 2^53.
    out = QJsonObject{{QStringLiteral("File size"), double(size)},
                      {QStringLiteral("File type"), video   ? QStringLiteral("Video")
                                                    : audio ? QStringLiteral("Audio")
                                                            : QStringLiteral("Image")},
                      {QStringLiteral("md"), md}};
    return true;
}

QJsonObject fileMetadataJson(const QString& path)
{
    QJsonObject report;
    if (!readMediaInfoMetadata(path, report))
        return QJsonObject();
    return report;
}
