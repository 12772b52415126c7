#pragma once

#include "utils/shipworks_global.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QNetworkReply;

// Watches one upload PUT for a stall. While its body goes out, no byte sent and no answer for
// stallMs means the transfer has stalled. Once the whole body is handed over the server may take
// its time (it stores or scans the body first, and so may a proxy): the answer is then awaited for
// answerMs, the request's own timeout, and for as long as the connection lives when that is 0.
// Lives as a child of the reply; quiet once the reply has finished.
class SHIPWORKS_AUTOTEST_EXPORT PutStallWatch : public QObject {
    Q_OBJECT
public:
    PutStallWatch(QNetworkReply* reply, int stallMs, int answerMs);

signals:
    void stalled();

private:
    void signOfLife();
    void bodySent();
    void check();

    QTimer _timer;
    QElapsedTimer _since; // the last sign of life
    int _stallMs;
    int _answerMs;
    bool _bodySent = false;
};
