#pragma once

#include <QString>

class ProgramUser;

// A send as a person makes it in the send view: the sidebar's "Send" item, a drop on the window,
// a recipient chosen in "Send to", a title, and Send. Each step waits for what the page shows
// after it; a step that fails returns false and errorString() says what did not come.
class SendViewSteps {
public:
    explicit SendViewSteps(ProgramUser& user) : m_user(user) {}

    // A click on the sidebar's "Send" item, until the send view shows.
    bool open();
    // A drop of the path on the window (it reaches the page through the native side, which
    // expands folders), until the list holds one item.
    bool drop(const QString& path);
    // The same beside items listed before, until the item's own row shows: a folder of hundreds
    // of files takes longer.
    bool dropBeside(const QString& path, int timeoutMs = 30000);
    // A click into "Send to" and the text typed, until a match is offered.
    bool typeRecipient(const QString& typed);
    // What Enter does in the box: the highlighted match becomes the choice and the box closes.
    bool takeFirstMatch();
    // Until "Send to" shows a choice whose name holds the text.
    bool recipientShown(const QString& typed);
    // Whether "Send to" shows such a choice now.
    bool hasRecipient(const QString& typed);
    // typeRecipient, takeFirstMatch and recipientShown.
    bool chooseRecipient(const QString& typed);
    // A click into the title field and the title typed, until the field holds it.
    bool giveTitle(const QString& title);
    // A click on Send.
    bool pressSend();
    // A click on Send, until the outgoing list shows.
    bool send();

    QString errorString() const { return m_error; }

private:
    bool fail(const QString& error);
    // Drops the path and waits, up to timeoutMs, until the expression is truthy.
    bool dropUntil(const QString& path, const QString& listed, int timeoutMs);

    ProgramUser& m_user;
    QString m_error;
};
