#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as the stand-in received it: the request line's parts untouched (the target keeps
// its percent-encoding and query), the headers in their order and case, and the body.
struct RecordedRequest {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    RawHeaders headers;
    // The entity as sent; only a chunked transfer coding is taken off.
    QByteArray body;
    QByteArray scheme; // "http" or "https"
    int port = 0;      // the stand-in's port it came in on
    int clientPort = 0; // the client's end: one value for the requests of one kept-alive connection
    qint64 receivedMSecs = 0; // when it was recorded, milliseconds since the epoch

    QByteArray path() const
    {
        const int query = target.indexOf('?');
        return query < 0 ? target : target.left(query);
    }

    // The first header of that name, compared without case.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return QByteArray();
    }

    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }
};
