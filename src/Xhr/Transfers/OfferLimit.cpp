#include "Xhr/Transfers/OfferLimit.h"

#include "Networking/TransferClient/TransferClient.h"
#include "Networking/XMPP/StanzaSize.h"
#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/PostedUpload.h"
#include "Xhr/Transfers/TransferSettings.h"
#include "Xhr/Transfers/Upload.h"
#include "utils/QtJson.h"

#include <algorithm>

namespace {
// The transfer's own fields in the offer (status, times) are longer once it runs than in a trial.
constexpr int kRunningSlack = 64;
// More files than any offer carries: a larger upload is judged on its first ones, its whole
// offer is larger still (and costly to build, on the thread the page waits for).
constexpr int kSampleFiles = 1000;
} // namespace

const QString OfferLimit::registeredIdStandIn = QStringLiteral("00000000-0000-0000-0000-000000000000");

void OfferLimit::asOffered(TransferFile& file)
{
    file.fileId = registeredIdStandIn;
    if (TransferSettings::useMD5Validation())
        file.setMd5Checksum(QString(32, QLatin1Char('0')));
    // A stored file reports its whole size; the trial is never saved.
    file.setComplete(true);
    HVDjangoModelProxy::cancelSaveLater(&file);
    const QString stored = TransferClient::s3FileUrl(file, file.relativePath());
    // A file not registered yet is offered with the placeholder: whichever is longer.
    if (stored.size() > PeerMaps::placeholderUrl.size())
        file.url = QUrl(stored);
}

OfferLimit::Verdict OfferLimit::judge(TransferSite* site, const QVariantMap& shapedUpload, const QString& sender)
{
    Verdict verdict;
    QVariantMap posted = shapedUpload;
    // A trial: it must not start.
    posted.remove(QStringLiteral("status"));
    const QVariantMap all = posted.value(QStringLiteral("files")).toMap();
    // What the offer costs without its files; none for an upload that goes to no person, which
    // is then not built with its files at all.
    QVariantMap bare = posted;
    bare.insert(QStringLiteral("files"), QVariantMap());
    int none = 0;
    const int fixed = largestOffer(site, bare, sender, none);
    if (fixed == 0)
        return verdict;
    if (all.size() > kSampleFiles) {
        QVariantMap first;
        for (auto it = all.cbegin(); it != all.cend() && first.size() < kSampleFiles; ++it)
            first.insert(it.key(), it.value());
        QVariantMap sample = posted;
        sample.insert(QStringLiteral("files"), first);
        verdict = judge(site, sample, sender);
        if (!verdict.fits) {
            verdict.files = all.size();
            verdict.refusal = refusalText(verdict.files, verdict.capacity);
            return verdict;
        }
    }
    int files = 0;
    verdict.bytes = largestOffer(site, posted, sender, files);
    verdict.files = files;
    // What each file costs on average.
    const double perFile = verdict.files > 0 ? double(verdict.bytes - fixed) / verdict.files : 0.0;
    verdict.capacity = perFile > 0 ? int((StanzaSize::maxBytes - fixed) / perFile) : verdict.files;
    verdict.fits = verdict.bytes <= StanzaSize::maxBytes;
    if (!verdict.fits)
        verdict.refusal = refusalText(verdict.files, std::min(verdict.capacity, verdict.files - 1));
    return verdict;
}

int OfferLimit::largestOffer(TransferSite* site, const QVariantMap& posted, const QString& sender, int& files)
{
    Upload trial(site);
    QtJson::qvariant2qobject(posted, &trial);
    QtJson::qvariant2qobject(PostedUpload::destinationProperties(posted), &trial);
    files = trial.fileList().size();
    if (trial.isK7Transfer())
        return 0;
    for (const TransferFilePtr& file : trial.fileList())
        asOffered(*file);
    const QVariantMap offer = PeerMaps::downloadRequest(&trial, sender);
    int bytes = 0;
    for (const auto& recipient : trial.recipientUniqueIds())
        bytes = std::max(bytes, StanzaSize::of(StanzaSize::downloadRequest(recipient.first, offer)) + kRunningSlack);
    return bytes;
}

QString OfferLimit::refusalText(int files, int capacity)
{
    return QStringLiteral("It has %1 files, more than one transfer to a person can carry (about %2 files like "
                          "these). Send them as one archive (a zip file), or in several transfers.")
        .arg(files)
        .arg(capacity);
}
