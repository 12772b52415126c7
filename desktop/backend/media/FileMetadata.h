#pragma once

#include <QJsonObject>
#include <QString>

// The technical report of a media file: {"File size", "File type" ("Video", "Audio" or "Image"),
// "md": field label -> text}, read by MediaInfoLib from the file's headers. Empty for anything
// without a video, audio or image stream, for a file that cannot be read, and for anything that is
// not a regular file (a device or a pipe is never opened).
QJsonObject fileMetadataJson(const QString& path);
// True when it wrote a report into out.
bool readMediaInfoMetadata(const QString& path, QJsonObject& out);
// The label of a report element: "Overall_bit_rate_mode" -> "Overall bit rate mode",
// "Channel_s_" -> "Channel(s)".
QString mediaInfoFieldLabel(const QString& elementName);
