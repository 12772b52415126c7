/*
 * Paints a white band whose four rightmost pixel columns darken inwards, from grey 207 at the edge
 * to 119.
 */
#include "windows/VShadowWidget.h"

#include <QPainter>

void VShadowWidget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.fillRect(frameGeometry().translated(-pos()), Qt::white);
    const int greys[] = {207, 178, 148, 119};
    for (int i = 0; i < 4; ++i) {
        painter.setPen(QColor(greys[i], greys[i], greys[i]));
        const int x = width() - 1 - i;
        painter.drawLine(x, 0, x, height());
    }
}
