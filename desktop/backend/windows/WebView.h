#pragma once

#include "windows/WebPage.h"

#include <QPointer>
#include <QStringList>
#include <QWebEngineView>

// The web view of every window that shows front-end pages: its own page object, developer tools
// on F12 and Ctrl+Shift+I (with the JS debug setting), and drops of local files.
class WebView : public QWebEngineView {
    Q_OBJECT

public:
    explicit WebView(QWidget* parent = nullptr);

    WebPage* webPage() { return &m_page; }

public slots:
    void showDeveloperTools();

signals:
    void drop(qlonglong coordX, qlonglong coordY, const QStringList& paths);
    void lostFocus(QFocusEvent* event);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    WebPage m_page;
    QPointer<QWebEngineView> m_developerTools;
};
