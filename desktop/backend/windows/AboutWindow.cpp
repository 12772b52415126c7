/*
 * Builds a fixed-size window of three bands, header, credits and footer, when show() finds none,
 * and otherwise brings the existing one forward. The window has no parent and deletes itself on
 * close, which clears the QPointer m_window; that null is what makes the next show() build again.
 */
#include "windows/AboutWindow.h"

#include "BuildInfo.h"
#include "windows/HShadowWidget.h"
#include "windows/ScrollableCredits.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

const char* AboutWindow::supportUrl = "https://support.halvoren.com/";

namespace {
QLabel* label(const QString& text, QWidget* parent)
{
    auto* shown = new QLabel(text, parent);
    shown->setFont(QFont(QStringLiteral("Helvetica Neue")));
    return shown;
}

// The pixmap is shown at its own size; an image that fails to load leaves an empty label.
QLabel* picture(const QString& image, QWidget* parent)
{
    auto* shown = new QLabel(parent);
    shown->setPixmap(QPixmap(image));
    return shown;
}
} // namespace

void AboutWindow::show()
{
    if (!m_window) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowFlag(Qt::WindowFullscreenButtonHint, false);
        window->setWindowTitle(QStringLiteral("About Halvoren"));
        window->setFixedSize(480, 320);

        auto* layout = new QVBoxLayout(window);
        // No outer margins, so that header and footer reach the window's edges; the body layout
        // sets its own side margins.
        layout->setContentsMargins(0, 0, 0, 0);

        auto* header = new HShadowWidget(window);
        header->setFixedHeight(96);
        auto* headerRow = new QHBoxLayout(header);
        headerRow->addWidget(picture(QStringLiteral(":/images/hv-icon.png"), header));
        headerRow->addWidget(picture(QStringLiteral(":/images/halvoren-logo-large.png"), header));
        headerRow->addStretch();
        headerRow->addWidget(label(QStringLiteral("Version ") + QString::fromUtf8(BuildInfo::Version), header));
        auto* support = new QLabel(QStringLiteral("<a href=\"%1\">Support</a>").arg(QString::fromLatin1(supportUrl)),
                                   header);
        support->setTextFormat(Qt::RichText);
        // These flags replace the label's defaults, so both link flags are named to keep the link
        // usable by mouse and keyboard.
        support->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse
                                         | Qt::LinksAccessibleByKeyboard);
        support->setOpenExternalLinks(true);
        headerRow->addWidget(support);
        layout->addWidget(header);

        auto* body = new QVBoxLayout;
        body->setContentsMargins(12, 0, 12, 0);
        body->addWidget(label(QStringLiteral("Credits"), window));
        // The stretch gives the credits the height left over: 320 - 96 - 60 = 164 pixels, less the
        // heading and the layout spacing.
        body->addWidget(new ScrollableCredits(window), 1);
        layout->addLayout(body, 1);

        auto* footer = label(QStringLiteral("\u00a9 %1 Morvanta. All rights reserved. Halvoren and the Halvoren logo "
                                            "are trademarks of Morvanta.")
                                 .arg(QDate::currentDate().year()),
                             window);
        footer->setMargin(12);
        footer->setFixedHeight(60);
        footer->setWordWrap(true);
        // A label does not fill its background by itself: the white shows only together with
        // setAutoFillBackground().
        QPalette colours = footer->palette();
        colours.setColor(QPalette::All, QPalette::Window, Qt::white);
        footer->setPalette(colours);
        footer->setAutoFillBackground(true);
        layout->addWidget(footer);
        m_window = window;
    }
    m_window->show();
    m_window->raise();
}
