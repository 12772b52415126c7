/*
 * Builds, sends and logs middle-tier requests. An init method stores what to send; execute() turns
 * that into a network request, puts an answer watch on the reply and holds it in m_reply until
 * cleanFinished(). The completion logs the outcome and passes it to handleRequestFinished(), where
 * a subclass can parse the JSON or ask whether the answer was lost. URLs and bodies pass through
 * LogRedaction on their way to the log.
 */
#include "Networking/MTServices/MTServiceRequestBase.h"

#include "Networking/MTServices/MTAnswerWatch.h"
#include "Networking/MTServices/MTOneTimeBody.h"

#include "shipworks.h"
#include "shipworks_env.h"
#include "utils/LogRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

Q_LOGGING_CATEGORY(lcMiddleTier, "MT")

namespace {

const int loggedBodyBytes = 2048;

// Signed URLs carry their signature in the query.
QJsonValue withoutUrlQueries(const QJsonValue& value)
{
    if (value.isString()) {
        const QString text = value.toString();
        if (text.contains(QLatin1Char('?'))) {
            const QUrl url(text, QUrl::StrictMode);
            // Only an absolute URL with a query is rewritten: "Ready?" contains a question mark
            // but has no scheme, so it stays as it is.
            if (url.isValid() && !url.scheme().isEmpty() && url.hasQuery())
                return LogRedaction::url(url);
        }
        return value;
    }
    if (value.isObject()) {
        QJsonObject out = value.toObject();
        // Keys stay and values are replaced by recursion, so a URL in an array inside an object is
        // reached too.
        for (auto it = out.begin(); it != out.end(); ++it)
            it.value() = withoutUrlQueries(it.value());
        return out;
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& element : value.toArray())
            out.append(withoutUrlQueries(element));
        return out;
    }
    return value;
}

const char* methodName(int method)
{
    switch (method) {
    case MTServiceRequestBase::MethodPost: return "POST";
    case MTServiceRequestBase::MethodPut: return "PUT";
    case MTServiceRequestBase::MethodGet: return "GET";
    case MTServiceRequestBase::MethodDelete: return "DELETE";
    case MTServiceRequestBase::MethodHead: return "HEAD";
    default: return "";
    }
}

} // namespace

MTServiceRequestBase::MTServiceRequestBase(const char* name)
{
    setObjectName(QString::fromLatin1(name));
}

MTServiceRequestBase::~MTServiceRequestBase()
{
    // Deleted while running: the completion must not reach an object that is half gone.
    if (m_reply) {
        QObject::disconnect(m_reply, nullptr, this, nullptr);
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->abort();
        reply->deleteLater();
    }
}

void MTServiceRequestBase::initPOST(const QString& path, const QByteArray& body, const QMap<QString, QVariant>& headers)
{
    m_method = MethodPost;
    m_path = path;
    m_body = body;
    m_headers = headers;
}

void MTServiceRequestBase::initPUT(const QString& path, const QByteArray& body)
{
    m_method = MethodPut;
    m_path = path;
    m_body = body;
}

// Leaves m_body alone; execute() neither sends nor logs a body for GET.
void MTServiceRequestBase::initGET(const QString& path, const QMap<QString, QVariant>& headers)
{
    m_method = MethodGet;
    m_path = path;
    m_headers = headers;
}

// Stores no body, yet unless the request is marked safe to repeat, execute() still attaches a
// one-time body to refuse a resend.
void MTServiceRequestBase::initDELETE(const QString& path)
{
    m_method = MethodDelete;
    m_path = path;
}

void MTServiceRequestBase::initHEAD(const QString& path)
{
    m_method = MethodHead;
    m_path = path;
}

QNetworkReply* MTServiceRequestBase::execute(QNetworkAccessManager* manager)
{
    // The comparison takes MethodPost and MethodHead as the ends of the method range; a new method
    // must lie between them. On failure nothing is emitted, so the caller has to handle the null.
    if (!shipworks::instance() || !manager || m_path.isEmpty() || m_method < MethodPost || m_method > MethodHead) {
        qWarning().noquote() << objectName() << "MTServiceRequestBase::execute has no engine, manager or path";
        return nullptr;
    }

    // Update checks always ask the middle tier the program was built for.
    const shipworks_env& env = shipworks_env::current();
    const QString base =
        objectName() == QLatin1String("CheckUpdate") ? env.buildMiddleTierUrl() : env.middleTierUrl();
    // Tolerant parsing keeps existing percent-encoding, so an id segment such as "a%2Fb" does not
    // split into two.
    const QUrl url(base + m_path, QUrl::TolerantMode);

    QNetworkRequest request(url);
    // Tells this request's own exchange from a sign-in's that it waited for (answerLost).
    request.setOriginatingObject(this);
    // Set before m_headers is applied, because setRawHeader overwrites: an entry with the same
    // name replaces these defaults.
    request.setRawHeader("Content-Type", "application/json;charset=UTF-8");
    request.setRawHeader("User-Agent", shipworks::UserAgent().toUtf8());
    // A null value would remove the header instead of sending it empty, so entries must hold
    // non-null arrays, as agencyHeader() ensures.
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toByteArray());
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    // A redirect could lead the exchange (and the session cookie) anywhere: never followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QString logText = objectName() + QStringLiteral(" execute: ") + QLatin1String(methodName(m_method))
        + QLatin1Char(' ') + LogRedaction::url(url);
    if (m_method == MethodPost || m_method == MethodPut)
        logText += QLatin1Char('\n') + cutForLog(m_body); // a transfer's registration names every file

    // GET and HEAD may be sent again by the network layer; POST, PUT and DELETE only with
    // m_safeToRepeat. The others get a body that refuses the rewind.
    const bool repeatable = m_safeToRepeat || m_method == MethodGet || m_method == MethodHead;
    if (repeatable) {
        switch (m_method) {
        case MethodPost: m_reply = manager->post(request, m_body); break;
        case MethodPut: m_reply = manager->put(request, m_body); break;
        case MethodGet: m_reply = manager->get(request); break;
        case MethodDelete: m_reply = manager->deleteResource(request); break;
        default: m_reply = manager->head(request); break;
        }
    } else {
        // Created without a parent because the reply that will own it does not exist yet.
        auto* body = new MTOneTimeBody(m_body);
        switch (m_method) {
        case MethodPost: m_reply = manager->post(request, body); break;
        case MethodPut: m_reply = manager->put(request, body); break;
        // deleteResource sends no body, and so nothing that refuses a copy.
        default: m_reply = manager->sendCustomRequest(request, methodName(m_method), body); break;
        }
        // The network layer reads the device while sending, so it must live as long as the reply
        // and go with it.
        body->setParent(m_reply);
    }
    // Passes on the first complete upload; a request with no body bytes never triggers it.
    connect(MTAnswerWatch::watch(m_reply), &MTAnswerWatch::wentOutWhole, this, &MTServiceRequestBase::bodySent);

    if (!m_muted)
        qCDebug(lcMiddleTier).noquote() << logText;
    return m_reply;
}

QJsonObject MTServiceRequestBase::jsonObjectFromByteArray(const QByteArray& body) const
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // An empty body is a parse error as well and gives an empty object. A valid JSON array also
    // gives an empty object, but without a log line.
    if (error.error != QJsonParseError::NoError) {
        qCDebug(lcMiddleTier).noquote() << objectName() + QLatin1Char(':') << int(error.error) << ": json error,"
                                        << error.errorString();
        return QJsonObject();
    }
    return document.object();
}

void MTServiceRequestBase::cleanFinished()
{
    // Only forgets the reply; deleting it is left to the completing code.
    m_reply = nullptr;
}

void MTServiceRequestBase::logCompletion(QNetworkReply* reply, const QByteArray& body, bool logFailuresWhenMuted) const
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A HEAD answered with 404 is logged as finished, not as an error. Without an HTTP answer the
    // status reads as 0.
    const bool succeeded = reply->error() == QNetworkReply::NoError || (m_method == MethodHead && status == 404);
    if (succeeded) {
        if (!m_muted)
            qCDebug(lcMiddleTier).noquote() << objectName() << "finished:" << "data:" << cutForLog(body);
        return;
    }
    // Lets the completing code have failures logged even for a muted request; MTServiceRequest
    // passes false.
    if (m_muted && !logFailuresWhenMuted)
        return;
    // Qt's error texts quote the whole URL.
    QString errorText = reply->errorString();
    errorText.replace(reply->url().toString(), LogRedaction::url(reply->url()));
    qCDebug(lcMiddleTier).noquote() << objectName() << "error:" << errorText << "data:" << cutForLog(body);
}

bool MTServiceRequestBase::answerLost(const QNetworkReply* outcome) const
{
    return MTAnswerWatch::isNoAnswer(outcome) && outcome->request().originatingObject() == this;
}

bool MTServiceRequestBase::sentUnanswered(const QNetworkReply* outcome) const
{
    if (!outcome || outcome->request().originatingObject() != this)
        return false;
    // A body sent twice counts even if an answer came, since that answer may only concern the
    // second copy.
    if (MTAnswerWatch::isNoAnswer(outcome) || MTAnswerWatch::wentOutAgain(outcome))
        return true;
    // Covers a connection lost after the upload: body out whole, error set, no HTTP status. A
    // failure with status 500 is an answer, so it gives false.
    return MTAnswerWatch::wentOut(outcome) && outcome->error() != QNetworkReply::NoError
           && !outcome->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QString MTServiceRequestBase::refusalText(const QNetworkReply* outcome, const QByteArray& body)
{
    const int status = outcome->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Below 400, or with no status at all (0), the failure is not the service's refusal and Qt's
    // text is used.
    if (status >= 400) {
        // Looks for {"error": {"message": "..."}}. A body of another shape, or no JSON, falls
        // through Qt's empty defaults to an empty string.
        const QString reason = QJsonDocument::fromJson(body).object()
                                   .value(QStringLiteral("error")).toObject()
                                   .value(QStringLiteral("message")).toString();
        if (!reason.trimmed().isEmpty())
            return reason;
        // Qt's own text names the service's address, which tells a user nothing.
        const QString phrase = outcome->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        // Status 403 with the phrase "Forbidden" ends in "(403 Forbidden)", and without a phrase
        // in "(403)".
        return QStringLiteral("the service refused the request (%1)")
            .arg(phrase.isEmpty() ? QString::number(status) : QString::number(status) + QLatin1Char(' ') + phrase);
    }
    return outcome->errorString();
}

void MTServiceRequestBase::error(QNetworkReply* reply)
{
    // Uses the normal handler with an empty body, but neither logs nor clears m_reply.
    handleRequestFinished(reply, QByteArray());
}

void MTServiceRequestBase::abort()
{
    // Aborting finishes the reply synchronously, so the completion can run before this returns. A
    // reply already finished is left alone.
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

void MTServiceRequestBase::noLog(bool muted)
{
    m_muted = muted;
}

bool MTServiceRequestBase::isMuted() const
{
    return m_muted;
}

QByteArray MTServiceRequestBase::getSentData() const
{
    return m_body;
}

int MTServiceRequestBase::getRequestType() const
{
    return m_method;
}

QString MTServiceRequestBase::bodyForLog(const QByteArray& body)
{
    // Masking comes first and yields text, which is parsed again to reach the URLs inside it.
    const QString masked = LogRedaction::jsonBody(body);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(masked.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return masked; // empty, or only the size of a body that is not JSON
    const QJsonValue cleaned = withoutUrlQueries(document.isObject() ? QJsonValue(document.object())
                                                                     : QJsonValue(document.array()));
    // QJsonDocument is built from an object or an array, not from a plain value, hence the two
    // cases.
    const QJsonDocument out = cleaned.isObject() ? QJsonDocument(cleaned.toObject()) : QJsonDocument(cleaned.toArray());
    return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
}

QString MTServiceRequestBase::cutForLog(const QByteArray& body)
{
    // Cleaning must precede the cut: a shortened body would no longer parse as JSON, and its URL
    // queries could not be found.
    return LogRedaction::cut(bodyForLog(body), loggedBodyBytes);
}
