#include "Xhr/Transfers/SenderDigestsWait.h"

#include "Networking/XMPP/JabberID.h"
#include "Xhr/Transfers/Download.h"

#include <QDebug>
#include <QTimer>

namespace {
constexpr int kDefaultAnswerLimitMs = 30000;
int g_answerLimitMs = kDefaultAnswerLimitMs;
// Long enough for a sender that restarts its program, or finds the messaging server again.
constexpr int kDefaultAbsenceLimitMs = 5 * 60 * 1000;
int g_absenceLimitMs = 0;

int absenceLimitFromEnvironment()
{
    bool valid = false;
    const int ms = qEnvironmentVariableIntValue("HV_SENDER_ABSENCE_LIMIT_MS", &valid);
    return valid && ms > 0 ? ms : kDefaultAbsenceLimitMs;
}

QString peerKey(const QString& peer)
{
    const QString normalized = normalizedJabberID(peer);
    return normalized.isEmpty() ? peer : normalized;
}
} // namespace

SenderDigestsWait::SenderDigestsWait(QObject* parent) : QObject(parent)
{
}

int SenderDigestsWait::answerLimitMs()
{
    return g_answerLimitMs;
}

void SenderDigestsWait::setAnswerLimitMs(int ms)
{
    g_answerLimitMs = ms > 0 ? ms : kDefaultAnswerLimitMs;
}

int SenderDigestsWait::absenceLimitMs()
{
    static const int fromEnvironment = absenceLimitFromEnvironment();
    return g_absenceLimitMs > 0 ? g_absenceLimitMs : fromEnvironment;
}

void SenderDigestsWait::setAbsenceLimitMs(int ms)
{
    g_absenceLimitMs = ms > 0 ? ms : 0;
}

bool SenderDigestsWait::waits(Download* download)
{
    // Running with every byte, or aside in the queue for another transfer meanwhile.
    return download->fileCheck() == Transfer::FileCheck::AwaitingSenderDigests;
}

bool SenderDigestsWait::isOnline(const QString& peer) const
{
    return m_online.contains(peerKey(peer));
}

void SenderDigestsWait::count(Wait& wait, Download* download, bool away)
{
    wait.download = download;
    wait.answered = false;
    wait.away = away;
    if (!wait.timer) {
        wait.timer = new QTimer(this);
        wait.timer->setSingleShot(true);
        connect(wait.timer, &QTimer::timeout, this, [this, download] { expired(download); });
    }
    wait.timer->start(away ? absenceLimitMs() : g_answerLimitMs);
}

void SenderDigestsWait::asked(Download* download)
{
    if (!download || !waits(download))
        return;
    // A sender that is online can be expected to answer; one that is away may give the digests
    // when it is back, if it comes back.
    const bool away = !isOnline(download->sender());
    Wait& wait = m_waits[download];
    // A download at the address of one that has gone starts anew.
    if (wait.download != download && wait.timer)
        wait.timer->stop();
    // Asked again meanwhile (every report asks): the count goes on.
    if (wait.timer && wait.timer->isActive() && wait.away == away)
        return;
    count(wait, download, away);
}

void SenderDigestsWait::answered(Download* download, const QString& peer)
{
    presence(peer, true);
    auto it = m_waits.find(download);
    if (it != m_waits.end())
        it->answered = true;
}

void SenderDigestsWait::presence(const QString& peer, bool online)
{
    const QString key = peerKey(peer);
    if (online)
        m_online.insert(key);
    else
        m_online.remove(key);
    // The sender's waits change their count: one back online is asked anew (its reports go out
    // with its presence), one that leaves is waited for as long as an absence may last.
    for (auto it = m_waits.begin(); it != m_waits.end();) {
        Download* download = it->download;
        if (download && (peerKey(download->sender()) != key || it->away != online)) {
            ++it;
            continue;
        }
        if (download && waits(download)) {
            count(*it, download, !online);
            ++it;
            continue;
        }
        delete it->timer;
        it = m_waits.erase(it);
    }
}

void SenderDigestsWait::clear()
{
    for (const Wait& wait : qAsConst(m_waits))
        delete wait.timer;
    m_waits.clear();
    m_online.clear();
}

void SenderDigestsWait::drop(Download* key)
{
    auto it = m_waits.find(key);
    if (it == m_waits.end())
        return;
    it->timer->deleteLater();
    m_waits.erase(it);
}

void SenderDigestsWait::expired(Download* key)
{
    const Wait wait = m_waits.value(key);
    drop(key);
    Download* download = wait.download;
    if (!download || !waits(download))
        return;
    if (wait.away) {
        if (isOnline(download->sender()))
            return;
        // Everybody is away for a user who is offline herself: the sender's absence counts anew.
        if (m_userOnline && !m_userOnline()) {
            asked(download);
            return;
        }
        qInfo() << download->serial() << "SenderDigestsWait: the sender has been away" << absenceLimitMs()
                << "ms: the download ends without its digests";
        emit noDigests(download);
        return;
    }
    if (!isOnline(download->sender()))
        return;
    if (wait.answered)
        emit askAgain(download);
    else
        emit noDigests(download);
}
