#pragma once

#include <QString>
#include <QVariantMap>

// A "halvoren:" URI as other programs hand it over, read into its parts, and the form in which a
// log line may show it. Outside input: nothing here trusts the text.
struct HalvorenUri {
    static const QString uploadAction;
    static const QString downloadAction;

    bool ofScheme = false;
    QString action;
    // "uploadrequest": the fields, with "files" the paths in order when any were named.
    QVariantMap upload;
    // "downloadrequest"
    QString sourceId;
    QString jwt;

    static HalvorenUri parse(const QString& text);
    // The text as a log line may show it: a token in the query keeps only its first characters.
    static QString redacted(const QString& text);
};
