/*
 * Holds what HTTP transfers share: building requests, watching for a first response, turning Qt
 * errors into the data path's codes and offering the server a switch to UDT. sendUpgradeOffer puts
 * the offer on _reply, and upgradeOfferAnswered either emits upgrade or changes _mode to HTTP and
 * hands over to the derived class through continueOverHttp. An abort ends the action in one of two
 * ways: through the finished handler of a reply that is still running, or directly when there is
 * none.
 */
#include "Networking/DataPath/HTTPAction.h"

#include "Networking/DataPath/StreamingPutReply.h"
#include "shipworks.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTimer>

#include <vector>

HTTPAction::HTTPAction(QNetworkAccessManager* manager, TransferProtocol mode, QObject* parent)
    : TransferAction(parent)
    , _mode(mode)
    , _manager(manager)
    , _requestTimer(std::make_shared<QTimer>())
{
}

HTTPAction::~HTTPAction()
{
    // The reply is cut off from this object first, so that aborting it cannot call handlers of an
    // object being destroyed.
    if (_reply)
        dropReply(_reply, this);
}

QString HTTPAction::errorName(QNetworkReply::NetworkError error)
{
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    // valueToKey gives null for a value without an enumerator; the plain number is logged then.
    return key ? QString::fromLatin1(key) : QString::number(error);
}

bool HTTPAction::isRunning() const
{
    return _isStarted && !_isFinished;
}

void HTTPAction::abort()
{
    if (!beginAbort())
        return;
    _requestTimer->stop();
    if (_reply && _reply->isRunning()) {
        // Its finished handler ends the action.
        _reply->abort();
        return;
    }
    // Nothing under way would ever end the action.
    emitFinished();
}

QVariantMap HTTPAction::statistics()
{
    return QVariantMap();
}

TransferFileData::PerformanceData HTTPAction::performanceData()
{
    return TransferFileData::PerformanceData();
}

TransferProtocol HTTPAction::mode() const
{
    return _mode;
}

QUrl HTTPAction::targetUrl(const TransferFileData& file)
{
    return file.effectiveUrl.isEmpty() ? file.url : file.effectiveUrl;
}

HTTPAction::ReplyError HTTPAction::replyError(QNetworkReply::NetworkError error, const QString& text)
{
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
        return {AccessDenied, QStringLiteral("access denied")};
    case QNetworkReply::ContentNotFoundError:
        return {NotFound, text};
    case QNetworkReply::AuthenticationRequiredError:
        return {AuthenticationRequired, QStringLiteral("authentication required")};
    // Qt has no error of its own for status 416 and reports it as UnknownContentError, which also
    // covers other 4xx codes that Qt does not single out.
    case QNetworkReply::UnknownContentError:
        return {RangeNotSatisfiable, QStringLiteral("requested range not satisfiable")};
    default:
        return {NetworkFailure, text};
    }
}

HTTPAction::ReplyError HTTPAction::replyError(const QNetworkReply* reply)
{
    // A body that could not be read from the file is the file's fault, whatever the network saw.
    const auto* put = qobject_cast<const StreamingPutReply*>(reply);
    if (put && put->bodyReadFailed())
        return {FileError, reply->errorString()};
    return replyError(reply->error(), replyErrorText(reply));
}

QString HTTPAction::replyErrorText(const QNetworkReply* reply)
{
    QString text = reply->errorString();
    const QString redacted = LogRedaction::url(reply->url());
    const QUrl url = reply->url();
    // The error text may hold the address decoded, without its password or percent-encoded, so
    // each form is replaced. An empty form is skipped because replacing an empty string would
    // insert the redacted address between all characters.
    for (const QString& form : {url.toString(), url.toDisplayString(), QString::fromUtf8(url.toEncoded())}) {
        if (!form.isEmpty())
            text.replace(form, redacted);
    }
    return text;
}

QNetworkRequest HTTPAction::createRequest(int kind, const QUrl& url) const
{
    // An empty url stands for the current file's target address; before a file is set the request
    // keeps the empty address.
    QNetworkRequest request(url.isEmpty() && _file ? targetUrl(*_file) : url);
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    request.setRawHeader("User-Agent", shipworks::UserAgent().toUtf8());
    request.setRawHeader("Connection", "keep-alive");
    if (kind == DownloadRequest) {
        request.setRawHeader("Pragma", "no-cache");
        request.setRawHeader("Cache-Control", "no-cache");
    }
    return request;
}

int HTTPAction::answerTimeoutMs(const QNetworkRequest& request) const
{
    if (request.transferTimeout() > 0)
        return request.transferTimeout();
    return _manager ? _manager->transferTimeout() : 0;
}

void HTTPAction::connectCommonSlots(QNetworkReply* reply, const std::shared_ptr<QTimer>& timer)
{
    connect(reply, &QNetworkReply::errorOccurred, this, [this, reply](QNetworkReply::NetworkError error) {
        qWarning().noquote() << logPrefix() << "HTTPAction::networkError" << errorName(error)
                              << replyErrorText(reply) << " for " << LogRedaction::url(reply->request().url());
    });
    if (!timer)
        return;

    // The same timer serves one request after another. Without this, connections from an earlier
    // request would stay and call requestTimedOut more than once.
    timer->disconnect();
    // The first sign of life stops the timer: a response header, or for a body the first bytes sent.
    auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
    // The lambda lives as long as the reply's connections, so it holds the timer weakly and does
    // not prolong its life.
    std::weak_ptr<QTimer> weakTimer = timer;
    auto signOfLife = [weakTimer, connections]() {
        if (auto t = weakTimer.lock())
            t->stop();
        for (const auto& connection : *connections)
            QObject::disconnect(connection);
    };
    const auto operation = reply->operation();
    if (operation == QNetworkAccessManager::PutOperation || operation == QNetworkAccessManager::PostOperation) {
        // A progress report of 0 bytes sent proves nothing about the server and leaves the timer
        // running.
        connections->push_back(connect(reply, &QNetworkReply::uploadProgress, this, [signOfLife](qint64 sent, qint64) {
            if (sent > 0)
                signOfLife();
        }));
    }
    connections->push_back(connect(reply, &QNetworkReply::metaDataChanged, this, signOfLife));
    // A timeout fails the whole action, not just the request this timer watches.
    connect(timer.get(), &QTimer::timeout, this, &HTTPAction::requestTimedOut);
    timer->setSingleShot(true);
    timer->start(RequestTimeoutMs);
}

void HTTPAction::requestTimedOut()
{
    qWarning().noquote() << logPrefix() << "http request timeout";
    // The error is set first because abort can end the action before it returns.
    setError(NetworkFailure, QStringLiteral("HTTP request timed out"));
    abort();
}

bool HTTPAction::addUpgradeQuery(QNetworkRequest& request) const
{
    if (_mode != TransferProtocolUDT)
        return false;
    // Appended to the encoded text: a signed query must reach the server exactly as it was signed.
    QUrl url = request.url();
    const QString query = url.query(QUrl::FullyEncoded);
    // For example, x=1%2F2 becomes x=1%2F2&Upgrade=true, with the %2F left as it is.
    url.setQuery(query.isEmpty() ? QStringLiteral("Upgrade=true") : query + QStringLiteral("&Upgrade=true"),
                 QUrl::StrictMode);
    request.setUrl(url);
    return true;
}

void HTTPAction::sendUpgradeOffer(const QByteArray& verb)
{
    QNetworkRequest request = createRequest(DownloadRequest);
    addUpgradeQuery(request);
    // The 305 answer is the offer itself, never a redirect to follow.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qDebug().noquote() << logPrefix() << "HTTPAction offering upgrade to" << LogRedaction::url(request.url());
    // The offer for an upload has an empty body, so no file bytes are spent before the server has
    // chosen the protocol.
    if (verb == "PUT")
        _reply = _manager->put(request, QByteArray());
    else
        _reply = _manager->get(request);
    // Only the headers matter: a small read buffer makes the network layer stop reading the body.
    _reply->setReadBufferSize(HeaderOnlyReadBufferBytes);
    connectCommonSlots(_reply, _requestTimer);
    // Decided on the headers alone: a server that ignores the query must not make us buffer a file.
    connect(_reply, &QNetworkReply::metaDataChanged, this, &HTTPAction::upgradeOfferAnswered);
    // Covers a reply that ends without headers. Whichever signal comes first takes the reply and
    // cuts its connections, so the handler does its work once.
    connect(_reply, &QNetworkReply::finished, this, &HTTPAction::upgradeOfferAnswered);
}

void HTTPAction::upgradeOfferAnswered()
{
    if (!takeReply())
        return;

    if (_isAborted) {
        qDebug().noquote() << logPrefix() << "HTTPAction upgrade offer answered after abort";
        _reply = nullptr;
        emitFinished();
        return;
    }
    // _reply is still set and readable here, since takeReply only schedules its deletion;
    // tryUDTUpgrade reads the status and Location from it. An accepted offer returns without
    // ending the action.
    if (tryUDTUpgrade())
        return;
    _reply = nullptr;
    // Changed before the signal and continueOverHttp, so that whoever asks for mode() there
    // already sees HTTP.
    _mode = TransferProtocolHTTP;
    qDebug().noquote() << logPrefix() << "HTTPAction upgrade declined, continuing over http";
    emit upgradeDeclined(_file);
    continueOverHttp();
}

bool HTTPAction::tryUDTUpgrade()
{
    if (_mode != TransferProtocolUDT || !_reply)
        return false;
    // A reply that failed without headers has no status and gives 0, so a network failure counts
    // as a declined offer and the file is tried over HTTP.
    const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 305 || !_reply->hasRawHeader("Location"))
        return false;
    const QUrl location(QString::fromUtf8(_reply->rawHeader("Location")));
    qDebug().noquote() << logPrefix() << "HTTPAction upgrade accepted, gateway" << LogRedaction::url(location);
    emit upgrade(_file, _reply->url(), location, QByteArray());
    return true;
}

void HTTPAction::fail(int code, const QString& text)
{
    if (_isFinished)
        return;
    setError(code, text);
    emitFinished();
}

void HTTPAction::fail(const ReplyError& error)
{
    fail(error.code, error.text);
}

void HTTPAction::dropReply(QNetworkReply* reply, QObject* receiver)
{
    if (!reply)
        return;
    // Must come before abort, which emits finished while it runs. Only connections to receiver are
    // cut; other listeners still hear the reply.
    reply->disconnect(receiver);
    if (reply->isRunning())
        reply->abort();
    // Deleted later because this is often called from inside one of the reply's own signals.
    reply->deleteLater();
}

QNetworkReply* HTTPAction::takeReply()
{
    QNetworkReply* reply = _reply;
    // sender() is set only in a slot that a signal has called, so a direct call gets null, and so
    // does a late signal from an earlier reply.
    if (!reply || sender() != reply)
        return nullptr;
    _requestTimer->stop();
    dropReply(reply, this);
    return reply;
}
