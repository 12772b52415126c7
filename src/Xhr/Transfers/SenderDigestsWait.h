#pragma once

#include "utils/shipworks_global.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class Download;
class QTimer;

// Ends the wait of a download for its sender's digests when they will not come. A sender that is
// online and that, asked, says nothing about the download for answerLimitMs gives none: it is a
// program that sends no digest after its upload completed, or one that deleted the send and
// whose word of it was lost. A sender that answers (it is computing them) is asked again after
// as long. A sender that is away may never come back: the download waits for it absenceLimitMs
// (five minutes, or HV_SENDER_ABSENCE_LIMIT_MS) and ends without its digests; digests that come
// after that are checked against the received files (Download). An absence that runs out while
// the user is offline herself is counted anew: she could not have heard of the sender's return.
// Its return within the limit asks anew. GUI thread.
class SHIPWORKS_AUTOTEST_EXPORT SenderDigestsWait : public QObject {
    Q_OBJECT

public:
    explicit SenderDigestsWait(QObject* parent = nullptr);

    static int answerLimitMs();
    // For tests; a value below 1 restores the default.
    static void setAnswerLimitMs(int ms);
    static int absenceLimitMs();
    // For tests; a value below 1 restores the default.
    static void setAbsenceLimitMs(int ms);
    // Whether the user is online: no absence runs out while she is not.
    void setUserOnline(std::function<bool()> online) { m_userOnline = std::move(online); }

    // The download's report went to its sender.
    void asked(Download* download);
    // A report of its sender about the download came.
    void answered(Download* download, const QString& peer);
    // The peer's presence; a report of the peer also says it is online.
    void presence(const QString& peer, bool online);
    void clear();

signals:
    // The sender answered and the download waits still: it asks again.
    void askAgain(Download* download);
    // The sender, asked, said nothing: the digests will not come.
    void noDigests(Download* download);

private:
    struct Wait {
        QPointer<Download> download;
        QTimer* timer = nullptr;
        bool answered = false;
        // Counted while the sender is away.
        bool away = false;
    };
    static bool waits(Download* download);
    // Starts the count of the wait anew, with the limit of the sender's presence.
    void count(Wait& wait, Download* download, bool away);
    void expired(Download* key);
    void drop(Download* key);
    bool isOnline(const QString& peer) const;

    QHash<Download*, Wait> m_waits;
    QSet<QString> m_online;
    std::function<bool()> m_userOnline;
};
