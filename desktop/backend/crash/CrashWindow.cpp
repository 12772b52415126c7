/*
 * Builds the crash dialog on demand and turns the user's choice into a map carried by a signal.
 * show() creates the widgets when no dialog exists; closing destroys them, which clears the
 * QPointer, so the next show() starts from a fresh dialog. The button handlers read the widgets
 * back by object name and emit sendCrash or dontSendCrash, but do not close the dialog: whoever
 * receives the signal calls close(). The map keys are the ones CrashReports reads.
 */
#include "crash/CrashWindow.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
// These names link build() to the findChild calls; a widget whose name differs would read as
// absent, meaning no description or an unchecked choice.
const QString textEditName = QStringLiteral("textEdit");
const QString hideRadioName = QStringLiteral("hideCrashWindowRadioButton");
const QString buttonStyle
    = QStringLiteral("background-color: #008bcb; width: 140px; height: 35px; border-radius:5px; color: white;");
} // namespace

CrashWindow::CrashWindow(QObject* parent)
    : QObject(parent)
{
}

CrashWindow::~CrashWindow()
{
    // The dialog has no parent widget that would delete it. If it was already closed the pointer
    // is null and delete does nothing.
    delete m_dialog.data();
}

void CrashWindow::build()
{
    auto* dialog = new QDialog;
    // Closing frees the dialog, so code outside build() must test m_dialog before use.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedSize(500, 470);
    dialog->setStyleSheet(QStringLiteral("background-color: white"));
    dialog->setWindowTitle(tr("Halvoren Crash Window"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(30, 30, 30, 30);

    auto* title = new QLabel(tr("Halvoren had a problem and crashed"), dialog);
    QFont bold = title->font();
    bold.setWeight(75);
    title->setFont(bold);
    layout->addWidget(title);
    auto* explanation = new QLabel(tr("We have created a crash report that you can send to help us to improve HalVoren. "
                                      "We will use it to investigate the problem and fix the crash in future releases."),
                                   dialog);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    auto* prompt = new QLabel(tr("Please describe last actions you've taken before that crash occurred (optional):"), dialog);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    auto* text = new QTextEdit(dialog);
    text->setObjectName(textEditName);
    text->setPlaceholderText(tr("Problem description and steps to reproduce"));
    layout->addWidget(text);
    layout->addWidget(new QLabel(tr("My preferences:"), dialog));
    // Radio buttons with the same parent exclude each other, so only the "hide" button needs a
    // name: its state answers for both.
    auto* always = new QRadioButton(tr("    Always show dialog"), dialog);
    auto* hide = new QRadioButton(tr("    Don't show this dialog again and always send crashes to Morvanta"), dialog);
    hide->setObjectName(hideRadioName);
    // Preselected, so a user who leaves the choice alone answers HideCrashWindow = true, whichever
    // button is pressed.
    hide->setChecked(true);
    layout->addWidget(always);
    layout->addWidget(hide);

    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* cancel = new QPushButton(tr("Cancel"), dialog);
    auto* send = new QPushButton(tr("Send Crash Report"), dialog);
    cancel->setStyleSheet(buttonStyle);
    send->setStyleSheet(buttonStyle);
    row->addWidget(cancel);
    row->addWidget(send);
    layout->addLayout(row);

    connect(send, &QPushButton::clicked, this, &CrashWindow::onSendButton);
    connect(cancel, &QPushButton::clicked, this, &CrashWindow::onDontSendButton);
    // Escape and the title bar's close button end here, without an answer map.
    connect(dialog, &QDialog::rejected, this, &CrashWindow::rejected);
    m_dialog = dialog;
}

void CrashWindow::show()
{
    if (!m_dialog)
        build();
    m_dialog->show();
    // Brings a dialog that is already open, perhaps behind other windows, to the front.
    m_dialog->raise();
}

void CrashWindow::close()
{
    if (m_dialog)
        m_dialog->close();
}

bool CrashWindow::hideCrashWindowChecked() const
{
    const QRadioButton* hide = m_dialog ? m_dialog->findChild<QRadioButton*>(hideRadioName) : nullptr;
    // Without a dialog the answer is false, which means keep asking.
    return hide && hide->isChecked();
}

void CrashWindow::onSendButton()
{
    const QTextEdit* text = m_dialog ? m_dialog->findChild<QTextEdit*>(textEditName) : nullptr;
    // When nothing was typed no description is written, and a reader of a map without the key gets
    // an empty string.
    if (text && !text->toPlainText().isEmpty())
        m_info[QStringLiteral("description")] = text->toPlainText();
    m_info[QStringLiteral("HideCrashWindow")] = hideCrashWindowChecked();
    emit sendCrash(m_info);
}

void CrashWindow::onDontSendButton()
{
    // Declining still carries the preference, so "don't show again" takes effect without sending
    // this time.
    m_info[QStringLiteral("HideCrashWindow")] = hideCrashWindowChecked();
    emit dontSendCrash(m_info);
}
