#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// Builds the About window on demand (icon, logo, version, support link, scrolling credits, legal
// notice); a closed window is deleted, and the next showing builds a new one.
class AboutWindow : public QObject {
    Q_OBJECT
public:
    static const char* supportUrl;

    using QObject::QObject;

    void show();
    QWidget* window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};
