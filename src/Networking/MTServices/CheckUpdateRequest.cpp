/*
 * Asks the service for the current package and decides whether it is an update for the running
 * build. An answer must first be free of network errors, then come from the build's own middle
 * tier, and only then is its content judged by prepareUpdateDownload(). Every outcome is emitted
 * twice under one code, once with a text and once with a map, so receivers of either overload are
 * served.
 */
#include "Networking/MTServices/CheckUpdateRequest.h"

#include "BuildInfo.h"
#include "Networking/MTServices/VersionNumber.h"
#include "shipworks_env.h"

#include <QMetaEnum>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrl>

namespace {
const int updateAvailable = 202;
const int noUpdates = 304;
}

CheckUpdateRequest::CheckUpdateRequest(QNetworkAccessManager* manager, bool headless)
    : MTServiceRequest(manager, "CheckUpdate")
{
    initGET(QStringLiteral("/update/") + QStringLiteral("win/")
            + (headless ? QStringLiteral("exe_headless") : QStringLiteral("upk")));
}

bool CheckUpdateRequest::isPackageChecksum(const QString& text)
{
    // Takes exactly 32 or 64 hexadecimal digits. \A and \z allow nothing around them, not even a
    // final line break, which $ would let through.
    static const QRegularExpression hex(QStringLiteral("\\A(?:[0-9a-fA-F]{32}|[0-9a-fA-F]{64})\\z"));
    return hex.match(text).hasMatch();
}

void CheckUpdateRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcMiddleTier).noquote() << "CheckUpdateRequest::handleRequestFinished "
                + QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()))
                                        << bodyForLog(body);
        int code = reply->error();
        // Receivers read 202 and 304 as answers: an error must never look like one.
        if (code == updateAvailable || code == noUpdates)
            code = QNetworkReply::UnknownContentError;
        reportError(code, reply->errorString());
        return;
    }

    // An offer of code to install counts only from the build's middle tier over TLS.
    if (!cameFromBuildMiddleTier(reply)) {
        qWarning().noquote() << "CheckUpdateRequest::handleRequestFinished ignores an answer that did not come over TLS "
                                "from the build's middle tier";
        reportError(QNetworkReply::ProtocolFailure,
                    QStringLiteral("The update answer did not come over TLS from the build's middle tier"));
        return;
    }

    const QJsonObject answer = jsonObjectFromByteArray(body);
    if (prepareUpdateDownload(answer)) {
        emit finished(updateAvailable, answer.value(QStringLiteral("version")).toString());
        emit finished(updateAvailable, answer.toVariantMap());
    } else {
        emit finished(noUpdates, QStringLiteral("no updates"));
        emit finished(noUpdates, QVariantMap());
    }
}

// Says whether the answer is a usable offer; despite the name it starts no download. A missing
// field or one of the wrong type reads as an empty string and fails the checks on checksum and
// branch.
bool CheckUpdateRequest::prepareUpdateDownload(const QJsonObject& answer)
{
    // Downloaded code is checked against this digest before anything offers it.
    if (!isPackageChecksum(answer.value(QStringLiteral("checksum")).toString()))
        return false;
    if (!answer.contains(QStringLiteral("totalBytes")) || !answer.contains(QStringLiteral("url")))
        return false;
    if (answer.value(QStringLiteral("branch")).toString() != QString::fromUtf8(BuildInfo::ReleaseBranch))
        return false;
    const VersionNumber offered(answer.value(QStringLiteral("version")).toString());
    const VersionNumber running(QString::fromUtf8(BuildInfo::Version));
    // Only a strictly newer version counts, so the same version or a downgrade is reported as no
    // update.
    return !(offered < running) && !(offered == running);
}

bool CheckUpdateRequest::cameFromBuildMiddleTier(QNetworkReply* reply) const
{
    // Without an engine the build's URL is empty, and nothing came from it.
    const QUrl build(shipworks_env::current().buildMiddleTierUrl(), QUrl::TolerantMode);
    // This is the address after any redirects, so an answer redirected to another host is refused.
    const QUrl from = reply->url();
    const QString https = QStringLiteral("https");
    // Ports default to 443, so an address that spells out :443 matches one that leaves it out.
    return build.scheme() == https && from.scheme() == https
        && reply->attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool()
        && from.host().compare(build.host(), Qt::CaseInsensitive) == 0 && from.port(443) == build.port(443);
}

void CheckUpdateRequest::reportError(int code, const QString& text)
{
    emit finished(code, text);
    emit finished(code, QVariantMap());
}
