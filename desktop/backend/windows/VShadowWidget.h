#pragma once

#include <QWidget>

// The white left band of the update window, with a shadow drawn along its right edge.
class VShadowWidget : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
