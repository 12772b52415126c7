#pragma once

#include "Xhr/Transfers/RemoteInfo_Data.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

class Transfer;
class TransferFile;
class Upload;

// The maps that the two sides of a transfer send each other through the messaging client: the
// offer of an upload ("downloadRequest"), the reporting side's view of its transfer
// ("progressReport"), and the reading of a received report. GUI thread.
class SHIPWORKS_AUTOTEST_EXPORT PeerMaps {
public:
    // The URL offered for a file that has no storage URL yet.
    static const QString placeholderUrl;

    // The reporting side's own transfer as the other side stores it.
    static QVariantMap remoteInfo(Transfer* transfer);
    // The offer of the upload to one recipient; sender is the signed-in user's Jabber ID.
    static QVariantMap downloadRequest(Upload* upload, const QString& sender);
    // The offer's fields with the given remote information and files; the middle tier's
    // registration of the upload carries the same fields.
    static QVariantMap offer(const Upload* upload, const QString& sender, const QVariantMap& remoteInfo,
                             const QVariantMap& files);
    // One file's entry in the offer.
    static QVariantMap offeredFile(const TransferFile& file);
    // The transfer's report to its peers. Takes the files' statistics gathered since the last one.
    static QVariantMap progressReport(Transfer* transfer);
    // The remote information a received report carries; its other keys are ignored.
    static RemoteInfo_Data readReport(const QVariantMap& report);

    // A transfer id in the form the registries use (a UUID in braces), braced or not as given;
    // empty when the text is no UUID.
    static QString transferIdKey(const QString& text);
    // Whether two Jabber IDs (or K7 account names) name the same peer.
    static bool samePeer(const QString& a, const QString& b);
};
