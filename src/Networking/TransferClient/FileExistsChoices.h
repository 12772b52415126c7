#pragma once

#include "Networking/TransferClient/ClientFile.h"
#include "utils/shipworks_global.h"

#include <QString>

#include <map>

// Downloads held because their target file exists, until the user chooses what to do. The
// transfer client records the question and acts on the outcome of the answer.
class SHIPWORKS_AUTOTEST_EXPORT FileExistsChoices {
public:
    enum class Action {
        None,     // no question was pending for the path
        Cancel,   // the transfer is being canceled; the file ends aborted
        Download, // ask for the download URL now
        Fail,     // a folder stands where the file would replace it
        AskAgain, // the chosen place is taken too: the user was asked again
    };
    struct Outcome {
        Action action = Action::None;
        ClientFilePtr file;
        int protocol = 0;
    };

    // A complete or foreign file at the target needs the user's choice; the bytes of this
    // download (its partial file, or, as earlier versions wrote them, a file at the target whose
    // size its count and plan show as its own) resume without asking.
    static bool shouldShowFileExistsDialog(const ClientFilePtr& file);
    // Whether bytes under the target's own name, as an earlier version wrote them, can be this
    // download's: by their size against the stored count and the whole size, and its plan.
    static bool earlierBytesAreOwn(qint64 size, qint64 counted, qint64 total, bool planned);

    // Holds the file for the user's answer (replacing an earlier question for its path) and
    // asks the user through the file.
    void ask(const ClientFilePtr& file, int protocol);
    // "cancel", "overwrite" or "different_location:" and a folder; anything else cancels, as
    // the user did not agree to any change of the file on disk. Overwrite removes nothing: the
    // file is replaced when the download's own is whole and checked.
    Outcome handleFileExistsUserChoice(const QString& filePath, const QString& choice);
    void clearPendingFileExistsChoicesForTransfer(const QString& uniqueId);
    // The question of this file, if any, is dropped; true when there was one.
    bool drop(const ClientFilePtr& file);
    void dropAll();
    bool isPending(const QString& filePath) const { return m_pending.count(filePath) > 0; }

private:
    struct Pending {
        ClientFilePtr file;
        int protocol = 0;
    };

    Outcome cancel(const Pending& pending, const QString& filePath);

    std::map<QString, Pending> m_pending;
};
