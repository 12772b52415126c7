#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

class TransferFile;
class TransferSite;

// Whether a new upload's offer fits in one chat message to each person it goes to, judged on the
// posted upload before anything of it is registered or stored. The offer is built by the code
// that builds it for the recipients and measured as the messaging client measures it, with each
// file as it will be by the time the offer goes (registered, stored, its checksum known). Uploads
// to K7 destinations send no offer and always fit. GUI thread.
class SHIPWORKS_AUTOTEST_EXPORT OfferLimit {
public:
    struct Verdict {
        bool fits = true;
        int files = 0;
        // The largest offer's stanza (of its first files only, for many); 0 when the upload goes
        // to no person.
        int bytes = 0;
        // About how many files like these one offer carries.
        int capacity = 0;
        // What the user is told when it does not fit.
        QString refusal;
    };

    // A stand-in for the id the middle tier gives a registered file, as long as a UUID: an offer
    // whose real ids are longer is refused later, by the messaging client, for each recipient.
    static const QString registeredIdStandIn;

    // shapedUpload: a posted upload as PostedUpload::shaped made it; sender: the user's Jabber ID.
    static Verdict judge(TransferSite* site, const QVariantMap& shapedUpload, const QString& sender);
    static QString refusalText(int files, int capacity);

private:
    // The stanza of the trial upload's largest offer (0 for none), and its number of files.
    static int largestOffer(TransferSite* site, const QVariantMap& posted, const QString& sender, int& files);
    // Gives the file of a trial upload what its registration and upload give it later.
    static void asOffered(TransferFile& file);
};
