#pragma once

#include "utils/shipworks_global.h"

#include <QString>

// The user's sign-in password in the desktop's Secret Service: one credential per service and
// user, labelled "<service> - <user>", kept in the default (persistent) collection. When no Secret
// Service answers, nothing is stored anywhere. Failures are logged as warnings, never the secret.
// Called from the GUI thread only.
namespace StorePass {

// The password, or an empty text when there is none or it can not be read.
SHIPWORKS_EXPORT QString read(const QString& service, const QString& user);
// Creates or replaces the credential; true on success.
SHIPWORKS_EXPORT bool save(const QString& service, const QString& user, const QString& secret);
// True when a credential was deleted; false when there was none or deleting failed.
SHIPWORKS_EXPORT bool remove(const QString& service, const QString& user);

// The same, with a leading argument that is ignored.
SHIPWORKS_EXPORT QString read(const QString& ignored, const QString& service, const QString& user);
SHIPWORKS_EXPORT bool save(const QString& ignored, const QString& service, const QString& user,
                           const QString& secret);
SHIPWORKS_EXPORT bool remove(const QString& ignored, const QString& service, const QString& user);

} // namespace StorePass
