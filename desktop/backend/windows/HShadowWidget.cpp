/*
 * Fills the widget white, then shades its last four rows from dark to light grey: rows 92 to 95
 * when it is 96 high.
 */
#include "windows/HShadowWidget.h"

#include <QLinearGradient>
#include <QPainter>

void HShadowWidget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.fillRect(frameGeometry().translated(-pos()), Qt::white);
    const int h = height();
    QLinearGradient shadow(0, h - 4, 0, h - 1);
    shadow.setColorAt(0, QColor(119, 119, 119));
    shadow.setColorAt(1, QColor(237, 237, 237));
    painter.fillRect(QRect(0, h - 4, width(), 4), shadow);
}
