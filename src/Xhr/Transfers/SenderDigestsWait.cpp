#include "Xhr/Transfers/SenderDigestsWait.h"

#include "Networking/XMPP/JabberID.h"
#include "Xhr/Transfers/Download.h"

#include <QTimer>

namespace {
constexpr int kDefaultAnswerLimitMs = 30000;
int g_answerLimitMs = kDefaultAnswerLimitMs;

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

bool SenderDigestsWait::waits(Download* download)
{
    // Running with every byte, or aside in the queue for another transfer meanwhile.
    return download->fileCheck() == Transfer::FileCheck::AwaitingSenderDigests
           || (download->isAside() && download->status().id == TransferStatus::Queued && download->awaitsSenderDigests());
}

bool SenderDigestsWait::isOnline(const QString& peer) const
{
    return m_online.contains(peerKey(peer));
}

void SenderDigestsWait::asked(Download* download)
{
    // Only a sender known to be online can be expected to answer; one that is away may give the
    // digests when it is back.
    if (!download || !waits(download) || !isOnline(download->sender()))
        return;
    Wait& wait = m_waits[download];
    // A download at the address of one that has gone starts anew.
    if (wait.download != download && wait.timer)
        wait.timer->stop();
    if (wait.timer && wait.timer->isActive())
        return;
    wait.download = download;
    wait.answered = false;
    if (!wait.timer) {
        wait.timer = new QTimer(this);
        wait.timer->setSingleShot(true);
        connect(wait.timer, &QTimer::timeout, this, [this, download] { expired(download); });
    }
    wait.timer->start(g_answerLimitMs);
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
    if (online) {
        m_online.insert(key);
        return;
    }
    m_online.remove(key);
    for (auto it = m_waits.begin(); it != m_waits.end();) {
        if (!it->download || peerKey(it->download->sender()) == key) {
            delete it->timer;
            it = m_waits.erase(it);
        } else {
            ++it;
        }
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
    if (!download || !waits(download) || !isOnline(download->sender()))
        return;
    if (wait.answered)
        emit askAgain(download);
    else
        emit noDigests(download);
}
