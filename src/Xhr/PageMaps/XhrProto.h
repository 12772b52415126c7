#pragma once

// Version counter of an object the front-end reads and writes. A PUT carries the version it read,
// so every change of the front-end state must raise the counter.
class XhrProto {
public:
    unsigned int version() const { return m_version; }
    void incrementVersion() { ++m_version; }

private:
    unsigned int m_version = 0;
};
