#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

// What a log line may show of a secret. Every line that could carry a token, a password, a SASL
// exchange, a signed URL or a request body passes it through here first.
class SHIPWORKS_EXPORT LogRedaction {
public:
    // The first 4 characters and "…"; a token too short to spare 4 characters shows "…" alone.
    static QString token(const QString& token);
    // Passwords and SASL exchanges: nothing of them, only whether there was one.
    static QString secret(const QString& secret);
    // Without user info, query and fragment: signed URLs carry their signature in the query.
    static QString url(const QUrl& url);
    static QString url(const QString& url);
    // A JSON body with the values of members named like "password", "token", "jwt" or "secret"
    // masked, at any depth; a body that is not JSON shows only its size.
    static QString jsonBody(const QByteArray& body);
    // The start of a long text (a body that lists every file of a send), marked as cut.
    static QString cut(const QString& text, int keep = 2048);

    static const QString mask;
};
