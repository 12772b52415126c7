/*
 * Keeps a silence timer on a network reply and remembers how far its body got. Signals of the
 * reply restart the timer; when it runs out, a failed local reply takes the place of the real one.
 * The static queries find the watch among the reply's direct children, and without one they answer
 * false or give back the reply itself.
 */
#include "Networking/MTServices/MTAnswerWatch.h"

#include "Networking/MTServices/MTLocalReply.h"

#include <QNetworkReply>

#include <atomic>

namespace {

// 0 means no override.
std::atomic<int> limitOverride{0};

// Marks the stand-in of a cut reply.
const char noAnswerMark[] = "mtNoAnswer";

int limitFromEnvironment()
{
    // An unset, non-numeric, zero or negative value falls back to the default.
    bool valid = false;
    const int ms = qEnvironmentVariableIntValue("HV_MT_ANSWER_LIMIT_MS", &valid);
    return valid && ms > 0 ? ms : MTAnswerWatch::defaultLimitMs;
}

} // namespace

MTAnswerWatch* MTAnswerWatch::watch(QNetworkReply* reply)
{
    if (!reply)
        return nullptr;
    auto* watch = reply->findChild<MTAnswerWatch*>(QString(), Qt::FindDirectChildrenOnly);
    return watch ? watch : new MTAnswerWatch(reply);
}

QNetworkReply* MTAnswerWatch::outcome(QNetworkReply* reply)
{
    const auto* watch = reply ? reply->findChild<MTAnswerWatch*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return watch && watch->m_noAnswer ? watch->m_noAnswer.get() : reply;
}

bool MTAnswerWatch::isNoAnswer(const QNetworkReply* outcome)
{
    return outcome && outcome->property(noAnswerMark).toBool();
}

bool MTAnswerWatch::wentOut(const QNetworkReply* reply)
{
    const auto* watch = reply ? reply->findChild<MTAnswerWatch*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return watch && watch->m_wholeBodySent;
}

bool MTAnswerWatch::wentOutAgain(const QNetworkReply* reply)
{
    const auto* watch = reply ? reply->findChild<MTAnswerWatch*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return watch && watch->m_wentOutAgain;
}

int MTAnswerWatch::limitMs()
{
    static const int fromEnvironment = limitFromEnvironment();
    const int set = limitOverride.load();
    return set > 0 ? set : fromEnvironment;
}

void MTAnswerWatch::setLimitMs(int ms)
{
    limitOverride.store(ms > 0 ? ms : 0);
}

QString MTAnswerWatch::noAnswerText()
{
    return QStringLiteral("No answer came in time. Please try again.");
}

MTAnswerWatch::MTAnswerWatch(QNetworkReply* reply)
    : QObject(reply)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(limitMs());
    connect(&m_timer, &QTimer::timeout, this, &MTAnswerWatch::cut);
    const auto signOfLife = [this]() {
        // A late signal must not arm the clock again once it fired or the reply finished.
        if (m_timer.isActive())
            m_timer.start();
    };
    connect(reply, &QNetworkReply::uploadProgress, this, [this, signOfLife](qint64 sent, qint64 total) {
        if (sent > 0)
            signOfLife();
        // A resend reports its body from the start; each copy sent whole ends at the total.
        if (m_wholeBodySent && sent > 0)
            m_wentOutAgain = true;
        // Tested after the resend check, so the report that completes the first copy is not taken
        // for a repeat: 100 of 100 sets this flag, a later 40 of 100 marks the resend.
        if (total > 0 && sent == total && !m_wholeBodySent) {
            m_wholeBodySent = true;
            emit wentOutWhole();
        }
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, signOfLife);
    connect(reply, &QNetworkReply::readyRead, this, signOfLife);
    connect(reply, &QNetworkReply::downloadProgress, this, signOfLife);
    connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
    // Qt calls slots in connection order. MTServiceRequest connects its completion after the watch
    // is made, so the outcome is already replaced when it asks.
    connect(reply, &QNetworkReply::finished, this, [this]() {
        if (this->reply()->error() == QNetworkReply::ContentReSendError)
            giveUp();
    });
    if (!reply->isFinished())
        m_timer.start();
}

MTAnswerWatch::~MTAnswerWatch() = default;

QNetworkReply* MTAnswerWatch::reply() const
{
    return static_cast<QNetworkReply*>(parent());
}

void MTAnswerWatch::cut()
{
    if (m_noAnswer || reply()->isFinished())
        return;
    giveUp();
    // Finishes the reply at once, through the handlers of its completion.
    reply()->abort();
}

void MTAnswerWatch::giveUp()
{
    if (m_noAnswer)
        return;
    // Copying the request keeps its originating object, which answerLost() and sentUnanswered()
    // compare.
    m_noAnswer = std::make_unique<MTLocalReply>(reply()->request(), reply()->operation());
    m_noAnswer->setProperty(noAnswerMark, true);
    m_noAnswer->fail(QNetworkReply::TimeoutError, noAnswerText());
}
