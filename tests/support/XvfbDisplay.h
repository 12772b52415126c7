#pragma once

#include <QString>

#include <memory>

class QProcess;

// A private X display for tests that show real windows: Xvfb on the first free display number
// from 90 up. start() sets DISPLAY and QT_QPA_PLATFORM=xcb for this process, so call it before
// the application object exists; the display ends with the object.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    static bool available();
    bool start(int timeoutMs = 20000);
    void stop();
    // ":N" while running.
    QString display() const { return m_display; }
    QString errorString() const { return m_error; }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_display;
    QString m_error;
};
