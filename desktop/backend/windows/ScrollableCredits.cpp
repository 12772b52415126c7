/*
 * Turns the credits text into html once, measures it, and then draws it at an offset that a timer
 * advances. tick() moves m_offset and asks for a repaint; paintEvent() only reads it.
 */
#include "windows/ScrollableCredits.h"

#include <QFile>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QTextDocument>

namespace {
QFont creditsFont()
{
    return QFont(QStringLiteral("Helvetica Neue"));
}
} // namespace

QString ScrollableCredits::creditsHtml(const QString& text)
{
    QString lines = text;
    // Pairs go first, or one Windows line ending would become two breaks.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList parts = lines.split(QLatin1Char('\n'));
    for (QString& line : parts)
        line = line.toHtmlEscaped().replace(QStringLiteral("Halvoren"), QStringLiteral("<b>Halv</b><u>oren</u>"));
    return parts.join(QStringLiteral("<br/>"));
}

ScrollableCredits::ScrollableCredits(QWidget* parent)
    : QWidget(parent)
{
    QPalette colours = palette();
    colours.setColor(QPalette::All, QPalette::Window, QColor(244, 244, 244));
    setPalette(colours);
    setAutoFillBackground(true);

    QFile file(QStringLiteral(":credits.txt"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        m_html = creditsHtml(QString::fromUtf8(file.readAll()));

    // Same font and html as in paintEvent(), so the measured height fits what is drawn.
    QTextDocument document;
    document.setDefaultFont(creditsFont());
    document.setHtml(m_html);
    m_documentHeight = static_cast<int>(document.size().height());

    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ScrollableCredits::tick);
    m_timer.start(tickMs);
}

void ScrollableCredits::tick()
{
    ++m_offset;
    // With a document 400 high in a widget 140 high, the text's top runs from y 140 at offset 0 to
    // -400 at 540, just out of sight; the next tick restarts.
    if (m_offset > m_documentHeight + height())
        m_offset = 0;
    update();
}

void ScrollableCredits::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    QTextDocument document;
    document.setDefaultFont(creditsFont());
    document.setHtml(m_html);
    painter.translate(4, height() - m_offset);
    document.drawContents(&painter);
}
