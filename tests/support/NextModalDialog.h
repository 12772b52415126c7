#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs action once on the next modal dialog of type T the program opens (Qt's own dialogs, which
// run their own event loop until answered). Header only: only programs with widgets include it.
template <typename T>
void answerNextDialog(std::function<void(T*)> action)
{
    auto* poll = new QTimer;
    poll->setInterval(50);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        QTimer::singleShot(200, dialog, [dialog, action] { action(dialog); });
    });
    poll->start();
}
