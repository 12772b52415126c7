/*
 * Shows the update prompt and keeps its contents apart from the dialog itself. The setters store
 * their values and call refresh(), which does nothing until show() has built the dialog, so they
 * may be called before or after it. The stored values outlive a closed dialog, and the next build
 * fills the new one from them. The buttons only emit signals: whoever receives them must call
 * close() for the dialog to go away.
 */
#include "update/HVUpdateWindow.h"

#include "windows/VShadowWidget.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace {
// These object names tie the widgets made in build() to the lookups in refresh() and
// loadFinished(). A widget that is not found there is skipped silently.
const QString captionName = QStringLiteral("caption");
const QString extraName = QStringLiteral("extraText");
const QString webViewName = QStringLiteral("webview");
} // namespace

HVUpdateWindow::HVUpdateWindow(QObject* parent)
    : QObject(parent)
{
}

HVUpdateWindow::~HVUpdateWindow()
{
    // The dialog has no parent widget to delete it. The guarded pointer is null if the dialog is
    // already gone, and deleting null does nothing.
    delete m_dialog.data();
}

void HVUpdateWindow::setReleaseNotesUrl(const QUrl& url)
{
    m_releaseNotesUrl = url;
    refresh();
}

void HVUpdateWindow::setVersion(const QString& version)
{
    m_version = version;
    refresh();
}

void HVUpdateWindow::setExtraText(const QString& text)
{
    m_extraText = text;
    refresh();
}

void HVUpdateWindow::build()
{
    auto* dialog = new QWidget;
    // Closing destroys the dialog, which clears m_dialog, and that is how show() knows to build a
    // new one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedSize(480, 400);
    dialog->setWindowTitle(tr("Software Update"));
    auto* layout = new QHBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* band = new VShadowWidget(dialog);
    band->setFixedWidth(96);
    auto* bandLayout = new QVBoxLayout(band);
    auto* icon = new QLabel(band);
    icon->setPixmap(QPixmap(QStringLiteral(":/images/hv-icon.png")));
    bandLayout->addWidget(icon, 0, Qt::AlignHCenter);
    bandLayout->addStretch();
    layout->addWidget(band);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(8, 22, 22, 22);
    const QFont font(QStringLiteral("Helvetica Neue"));
    auto* caption = new QLabel(dialog);
    caption->setObjectName(captionName);
    caption->setWordWrap(true);
    caption->setFont(font);
    right->addWidget(caption);
    // The warning has a place of its own, hidden while there is none.
    auto* extra = new QLabel(dialog);
    extra->setObjectName(extraName);
    extra->setWordWrap(true);
    extra->setFont(font);
    extra->setTextFormat(Qt::RichText);
    right->addWidget(extra);
    auto* notes = new QLabel(tr("Release notes"), dialog);
    notes->setFont(font);
    right->addWidget(notes);
    auto* view = new QWebEngineView(dialog);
    view->setObjectName(webViewName);
    connect(view, &QWebEngineView::loadFinished, this, &HVUpdateWindow::loadFinished);
    // The stretch of 1 gives the web view the height the other rows leave over.
    right->addWidget(view, 1);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* later = buttons->addButton(tr("Remind me later"), QDialogButtonBox::RejectRole);
    QPushButton* install = buttons->addButton(tr("Install Update"), QDialogButtonBox::AcceptRole);
    connect(later, &QPushButton::clicked, this, &HVUpdateWindow::remindLaterPressed);
    connect(install, &QPushButton::clicked, this, &HVUpdateWindow::installPressed);
    right->addWidget(buttons);
    layout->addLayout(right, 1);

    // Must be set before refresh(), which returns at once while m_dialog is null and would leave
    // the new widgets empty.
    m_dialog = dialog;
    refresh();
}

void HVUpdateWindow::show()
{
    if (!m_dialog)
        build();
    // Changing a window flag can hide the widget in Qt, so show() has to come after it.
    m_dialog->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    m_dialog->show();
    // Brings back a dialog that was minimised.
    m_dialog->setWindowState(Qt::WindowNoState);
    m_dialog->activateWindow();
    m_dialog->setFocus();
    m_dialog->raise();
}

void HVUpdateWindow::refresh()
{
    if (!m_dialog)
        return;
    if (auto* caption = m_dialog->findChild<QLabel*>(captionName))
        caption->setText(tr("A new version of <b>Halv</b>oren is available to install.\nUpgrade to version ") + m_version
                         + tr(" now?"));
    // Text of blanks alone counts as no warning and hides the label.
    if (auto* extra = m_dialog->findChild<QLabel*>(extraName)) {
        extra->setText(m_extraText.trimmed());
        extra->setVisible(!m_extraText.trimmed().isEmpty());
    }
    // Each setter comes through here, so with the dialog open every one of them loads the page
    // again.
    if (auto* view = m_dialog->findChild<QWebEngineView*>(webViewName))
        view->load(m_releaseNotesUrl);
}

void HVUpdateWindow::loadFinished(bool ok)
{
    if (ok || !m_dialog)
        return;
    if (auto* view = m_dialog->findChild<QWebEngineView*>(webViewName)) {
        // The bundled page is shown once; a failure to load it must not loop.
        if (view->url() != QUrl(QStringLiteral("qrc:///changelog.html")))
            view->load(QUrl(QStringLiteral("qrc:///changelog.html")));
    }
}

void HVUpdateWindow::close()
{
    if (m_dialog)
        m_dialog->close();
}
