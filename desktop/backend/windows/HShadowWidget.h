#pragma once

#include <QWidget>

// A header strip: white, with a grey shadow along its bottom edge.
class HShadowWidget : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
