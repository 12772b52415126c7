#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

// The About window's credits: rich text that moves up one pixel every 20 ms, enters at the
// bottom edge, leaves at the top and starts again.
class ScrollableCredits : public QWidget {
    Q_OBJECT
public:
    static const int tickMs = 20;

    // The credits file's lines as the html shown.
    static QString creditsHtml(const QString& text);

    explicit ScrollableCredits(QWidget* parent = nullptr);

    int offset() const { return m_offset; }
    int documentHeight() const { return m_documentHeight; }
    QString html() const { return m_html; }
    // One step of the scroll.
    void tick();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_html;
    int m_offset = 0;
    int m_documentHeight = -1;
    QTimer m_timer;
};
