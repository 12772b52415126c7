#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The ticket of a received file: the transfer's form data written beside the file as JSON, CSV
// or XML, the XML optionally turned into another document by the form's stylesheet. The ticket
// is named after the file plus one of three fixed extensions, so it lands nowhere else.
class SHIPWORKS_AUTOTEST_EXPORT FormDataTicket {
public:
    // "csv", "xml" for every format that starts with "xml", otherwise "json".
    static QString extensionFor(const QString& format);
    // The stylesheet carried by the middle tier's association answer: its "conversionFile" data
    // URL decoded from Base64; empty when the answer is not valid.
    static QByteArray stylesheetFromAnswer(const QVariant& answer);
    static QByteArray content(const QString& format, const QVariantMap& data, const QByteArray& stylesheet);
    // Writes the ticket beside filePath, replacing an earlier one; false (logged under the
    // transfer's serial) when it cannot.
    static bool write(int serial, const QString& format, const QVariantMap& data, const QString& filePath,
                      const QVariant& associationAnswer);
    static QString ticketPath(const QString& filePath, const QString& format);
};

// Two lines: the keys, then the values, each simplified and without commas.
SHIPWORKS_AUTOTEST_EXPORT QByteArray formDataToCsv(const QVariantMap& data);
// A "formData" document with one element per entry; with a stylesheet, what the stylesheet makes
// of it (the document itself when that is empty). The stylesheet reaches no file and no host.
SHIPWORKS_AUTOTEST_EXPORT QByteArray formDataToXml(const QVariantMap& data, const QByteArray& stylesheet);
