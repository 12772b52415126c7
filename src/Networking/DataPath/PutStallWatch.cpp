/*
 * Reports an upload that has gone quiet. A repeating timer compares the time since the last sign
 * of life with one of two limits: stallMs while the body goes out, answerMs after bodySent has
 * switched over.
 */
#include "Networking/DataPath/PutStallWatch.h"

#include <QNetworkReply>

#include <algorithm>

PutStallWatch::PutStallWatch(QNetworkReply* reply, int stallMs, int answerMs)
    : QObject(reply)
    , _stallMs(std::max(stallMs, 1))
    , _answerMs(answerMs)
{
    connect(&_timer, &QTimer::timeout, this, &PutStallWatch::check);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PutStallWatch::signOfLife);
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        // A zero count means nothing has moved; with a total of 0 it would also pass the test
        // below and end the body phase.
        if (sent <= 0)
            return;
        signOfLife();
        if (sent >= total)
            bodySent();
    });
    connect(reply, &QNetworkReply::finished, &_timer, &QTimer::stop);
    // With stallMs 30000 the check runs every 7500 ms, so a stall is reported at most about 37.5 s
    // after the last sign of life.
    _since.start();
    // Checked now and then rather than restarted on every block sent: progress comes often.
    _timer.start(std::max(_stallMs / 4, 1));
    if (reply->request().header(QNetworkRequest::ContentLengthHeader).toLongLong() <= 0)
        bodySent();
}

void PutStallWatch::signOfLife()
{
    _since.start();
}

void PutStallWatch::bodySent()
{
    if (_bodySent)
        return;
    _bodySent = true;
    _since.start();
    if (_answerMs > 0)
        _timer.start(std::max(_answerMs / 4, 1));
    else
        _timer.stop();
}

void PutStallWatch::check()
{
    if (_since.hasExpired(_bodySent ? _answerMs : _stallMs)) {
        _timer.stop();
        emit stalled();
    }
}
