/*
 * Draws a rounded popup whose web view is made only when a page is known, and hides it when the
 * focus goes elsewhere. The constructor loads the page if it has a url; otherwise setPageUrl()
 * stores one and showAtTrayTip() loads it before placing and showing the popup. Focus loss,
 * reported by the popup, the web view or an activation change, ends in a queued
 * hideUnlessFocused(), which decides from the focus as it then stands.
 */
#include "windows/StatusMenuWindow.h"

#include "windows/WebView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
// The button takes the image's size, so an image that fails to load gives a button of zero size.
QPushButton* imageButton(const QString& image, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setFixedSize(QPixmap(image).size());
    button->setStyleSheet(QStringLiteral("QPushButton {border-image: url(%1)}").arg(image));
    return button;
}
} // namespace

StatusMenuWindow::StatusMenuWindow(const QUrl& url)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_url(url)
{
    setAutoFillBackground(true);
    // Lets the desktop show through the corners that paintEvent() leaves clear.
    setAttribute(Qt::WA_TranslucentBackground);
    resize(popupWidth, popupHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(3, 10, 3, 8);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 8, 0, 0);
    header->addSpacing(10);
    m_firstButton = imageButton(QStringLiteral(":/images/transfers-cloud.png"), this);
    header->addWidget(m_firstButton);
    header->addStretch(10);
    header->addWidget(imageButton(QStringLiteral(":/images/halvoren-logo-white.png"), this));
    header->addStretch(10);
    m_closeButton = imageButton(QStringLiteral(":/images/menu-close.png"), this);
    header->addWidget(m_closeButton);
    header->addSpacing(10);
    outer->addLayout(header, 0);

    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 8, 0, 0);
    // The page takes what the header leaves.
    outer->addLayout(m_body, 1);
    if (!m_url.isEmpty())
        loadPage();
}

void StatusMenuWindow::loadPage()
{
    // The view starts the web engine: a popup made before any page is wanted makes it only now.
    if (!m_webView) {
        m_webView = new WebView(this);
        m_body->addWidget(m_webView);
    }
    // Remembered so that showAtTrayTip() reloads only when the url has changed.
    m_loadedUrl = m_url;
    m_webView->load(m_url);
}

// The half of the area in which the tip lies picks the edge on each axis. With an area of 1920 by
// 1040 at the origin, a popup of 300 by 500 and a tip at (1800, 1060), y is 540 and x is 1620; a
// tip exactly on the middle goes top or left.
QPoint StatusMenuWindow::placement(const QRect& available, const QSize& size, const QPoint& tip)
{
    const int y = tip.y() > available.height() / 2 ? available.height() - size.height() : available.y();
    const int x = tip.x() > available.width() / 2 ? available.width() - size.width() : available.x();
    return QPoint(x, y);
}

void StatusMenuWindow::setPageUrl(const QUrl& url)
{
    m_url = url;
}

void StatusMenuWindow::showAtTrayTip(const QPoint& tip)
{
    // A page named after construction is loaded when first wanted, not during the start.
    if (!m_url.isEmpty() && m_url != m_loadedUrl)
        loadPage();
    if (!m_webView)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    move(placement(screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768), size(), tip));
    connect(m_webView.data(), &WebView::lostFocus, this, &StatusMenuWindow::focusOutEvent);
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
}

void StatusMenuWindow::focusOutEvent(QFocusEvent* event)
{
    Q_UNUSED(event)
    QMetaObject::invokeMethod(this, &StatusMenuWindow::hideUnlessFocused, Qt::QueuedConnection);
}

void StatusMenuWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible())
        QMetaObject::invokeMethod(this, &StatusMenuWindow::hideUnlessFocused, Qt::QueuedConnection);
}

void StatusMenuWindow::hideUnlessFocused()
{
    QWidget* focused = QApplication::focusWidget();
    // Focus on a child such as the close button counts as inside; focusWidget() is null when
    // another application has the focus.
    const bool inside = focused && (focused == this || isAncestorOf(focused));
    if (isActiveWindow() && inside)
        return;
    hide();
}

void StatusMenuWindow::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    // Clear mode wipes the old pixels to transparent, so the area outside the path stays
    // see-through.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.fillRect(rect(), QColor(0, 0, 0, 0));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::Antialiasing);

    const int w = width();
    const int h = height();
    const int d = 24;
    // The outline runs clockwise from the top middle. Qt counts angles anticlockwise, hence the
    // sweeps of -90, and arcs in boxes of 24 give corners of radius 12.
    QPainterPath path;
    path.moveTo(w / 2, 0);
    path.lineTo(w / 2 + 20, 0);
    path.lineTo(w - 12, 0);
    path.arcTo(w - d, 0, d, d, 90, -90);
    path.lineTo(w, h - 12);
    path.arcTo(w - d, h - d, d, d, 0, -90);
    path.lineTo(24, h);
    // The line before stops at (24, h), short of this arc's start at (12, h); arcTo() joins the
    // two with a straight line.
    path.arcTo(0, h - d, d, d, 270, -90);
    path.lineTo(0, 12);
    path.arcTo(0, 0, d, d, 180, -90);
    path.lineTo(w / 2 - 20, 0);
    path.closeSubpath();
    painter.setBrush(QColor(63, 62, 64));
    painter.drawPath(path);
}
