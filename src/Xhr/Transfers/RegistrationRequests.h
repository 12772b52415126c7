#pragma once

#include "Networking/MTServices/RegisterNewTransfer.h"
#include "Networking/MTServices/RegisterTransferFiles.h"
#include "utils/shipworks_global.h"

#include <QString>

class Upload;

// What the middle tier's registration requests send for an upload, read from the upload when
// called: the model's side of RegisterNewTransfer and RegisterTransferFiles.
class SHIPWORKS_AUTOTEST_EXPORT RegistrationRequests {
public:
    // The offer of the upload by sender, with its first block of files.
    static RegisterNewTransfer::Request newTransfer(const QString& sender, const Upload* upload);
    // The block of the upload's files that starts at offset (in the key order of its files).
    static RegisterTransferFiles::Request files(const Upload* upload, quint64 offset);
};
