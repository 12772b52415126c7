#pragma once

#include "Networking/DataPath/TransferFileData.h"
#include "utils/shipworks_global.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QVariant>

class TransferAction;

// The middle tier's answer to the registration of an upload file, shared by the transfers' files
// and the network tests' file.

// The answer as a JSON object, whether it came parsed or as its text.
SHIPWORKS_AUTOTEST_EXPORT QJsonObject registrationAnswer(const QVariant& result);
// Takes the file's id and layout from a registration answer; its list of part URLs.
SHIPWORKS_AUTOTEST_EXPORT QJsonArray storeRegistration(TransferFileData& file, const QJsonObject& answer);
// The i-th waiting part action takes the i-th URL of the registration; beyond the list it asks
// for its own.
SHIPWORKS_AUTOTEST_EXPORT void startOnUrlEntry(TransferAction& action, const TransferFileDataPtr& file,
                                               const QJsonArray& urlList, int i);
