#pragma once

#include "utils/shipworks_global.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class Download;
class QTimer;

// Ends the wait of a download for its sender's digests when they will not come. A sender that is
// online and that, asked, says nothing about the download for answerLimitMs gives none: it is a
// program that sends no digest after its upload completed, or one that deleted the send and
// whose word of it was lost. A sender that answers (it is computing them) is asked again after
// as long; a sender that goes offline stops the count, and its return asks anew. GUI thread.
class SHIPWORKS_AUTOTEST_EXPORT SenderDigestsWait : public QObject {
    Q_OBJECT

public:
    explicit SenderDigestsWait(QObject* parent = nullptr);

    static int answerLimitMs();
    // For tests; a value below 1 restores the default.
    static void setAnswerLimitMs(int ms);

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
    };
    static bool waits(Download* download);
    void expired(Download* key);
    void drop(Download* key);
    bool isOnline(const QString& peer) const;

    QHash<Download*, Wait> m_waits;
    QSet<QString> m_online;
};
