#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QIODevice>

// The body of a request that is not safe to repeat. The network layer sends a request again by
// itself when its connection closes before the answer (a kept-alive connection the service closed,
// or an answer lost after the service carried the request out), and rewinds the body for it. This
// body refuses the rewind once any of it was read, and always when it is empty, so the layer ends
// the reply with ContentReSendError instead of sending a copy; MTAnswerWatch takes that as no
// answer. A body not read yet has not gone out whole, so the service cannot have carried it out.
// Random access: the layer copies a sequential device into a buffer it can rewind.
class SHIPWORKS_EXPORT MTOneTimeBody : public QIODevice {
    Q_OBJECT
public:
    // Opened for reading.
    explicit MTOneTimeBody(const QByteArray& bytes, QObject* parent = nullptr);

    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool reset() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    QByteArray m_bytes;
    qint64 m_read = 0;
};
