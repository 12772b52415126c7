#pragma once

#include "RecordedRequest.h"

#include <QByteArray>

// What the stand-in answers to a scripted method and path. The answer is written as given:
// status, headers in their order and case (a Content-Length for the whole body is added when
// none is given), body. Built by chaining:
//   ScriptedAnswer(503).header("Retry-After", "1").once()
struct ScriptedAnswer {
    int status = 200;
    RawHeaders headers;
    QByteArray body;
    int delayMs = 0;          // wait before the headers
    QByteArray holdGate;      // when set, wait until ServiceStandIn::release(holdGate)
    bool dropConnection = false; // close without any answer
    int cutBodyAfter = -1;    // when >= 0, close after that many bytes of the body
    int repeatCount = -1;     // answers this many requests; -1 answers every one

    explicit ScriptedAnswer(int statusCode = 200, const QByteArray& content = QByteArray())
        : status(statusCode), body(content)
    {
    }

    ScriptedAnswer& header(const QByteArray& name, const QByteArray& value)
    {
        headers.append(qMakePair(name, value));
        return *this;
    }
    ScriptedAnswer& delay(int ms)
    {
        delayMs = ms;
        return *this;
    }
    ScriptedAnswer& holdUntilReleased(const QByteArray& gate)
    {
        holdGate = gate;
        return *this;
    }
    ScriptedAnswer& drop()
    {
        dropConnection = true;
        return *this;
    }
    ScriptedAnswer& cutShort(int bodyBytes)
    {
        cutBodyAfter = bodyBytes;
        return *this;
    }
    ScriptedAnswer& repeat(int count)
    {
        repeatCount = count;
        return *this;
    }
    ScriptedAnswer& once() { return repeat(1); }
};
