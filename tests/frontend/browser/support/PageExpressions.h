#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

// Script texts the browser tests hand to the page.

// The expression evaluated with i bound to the page application's injector.
inline QString inPage(const QString& expression)
{
    return QStringLiteral("(function (i) { return %1; })(angular.element(document.body).injector())").arg(expression);
}

// The text as a script string literal, quotes included.
inline QString jsonText(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// The text for a place between single quotes of a script.
inline QString js(const QString& text)
{
    return QString(text).replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
}

// The row of a contact in the list, found by its account.
inline QString row(const QString& jid)
{
    return QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('.hv-contact-row'), "
                          "function (e) { return e.getAttribute('data-account') === '%1'; })[0]").arg(js(jid));
}

// The add form rests: no spinner, Add/Invite enabled, no look-up pending.
inline QString addFormIdle()
{
    return QStringLiteral("document.querySelector('.hv-add-invite-spinner').offsetParent === null && "
                          "!document.querySelector('.hv-add-invite-button').disabled && "
                          "angular.element(document.querySelector('.hv-add-invite')).scope().pending === 0");
}

// The open chat's messages, oldest first: "< " before a received text, "> " before a sent one.
inline QString chatTexts()
{
    return QStringLiteral("Array.prototype.map.call(document.querySelectorAll('.hv-chat-message'), function (e) { "
                          "return (e.classList.contains('incoming') ? '< ' : '> ') + e.querySelector('.hv-chat-text').textContent; })");
}
