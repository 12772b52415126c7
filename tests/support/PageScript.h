#pragma once

#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>

// Runs a script in a page and waits for its value (an invalid value after the time limit).
// Header only: only programs that link the web engine include it.
namespace PageScript {

inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline QVariant run(QWebEnginePage* page, const QString& script, int timeoutMs = 10000)
{
    if (!page)
        return QVariant();
    QVariant result;
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    page->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        loop.quit();
    });
    loop.exec();
    return result;
}

} // namespace PageScript
