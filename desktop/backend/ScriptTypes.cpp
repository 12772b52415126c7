/*
 * Makes the backend's request and session classes known to QML by name, without letting a script
 * create them. One template does the registering, and ScriptTypes::registerScriptTypes calls it
 * once per class, so a further class needs its include and one more call. The calls do not depend
 * on each other's order, but they have to run before any QML that names these types is loaded.
 */
#include "ScriptTypes.h"

#include "AddOrInviteUsersRequest.h"
#include "AuthSourcesListRequest.h"
#include "ChangeUserPassword.h"
#include "CheckUpdateRequest.h"
#include "CountryListRequest.h"
#include "K7GetAssetRequest.h"
#include "K7GetDestinationsRequest.h"
#include "K7GetFileRequest.h"
#include "K7GetFolderRequest.h"
#include "K7GetProjectRequest.h"
#include "K7ListFolderRequest.h"
#include "K7ListProjectFoldersRequest.h"
#include "K7ListProjectsRequest.h"
#include "NetworkTest.h"
#include "PerformanceTestSession.h"
#include "ResetUserPassword.h"
#include "UserInfoRequest.h"
#include "UserPlansRequest.h"

#include <QtQml>

namespace {

// T must be a class that Qt's meta-object system knows. Uncreatable means that QML can refer to
// the type and its enums, while an attempt to instantiate it is an error.
template <class T>
void registerType(const char* name)
{
    qmlRegisterUncreatableType<T>("", 1, 0, name, QString());
}

} // namespace

void ScriptTypes::registerScriptTypes()
{
    registerType<AddOrInviteUsersRequest>("AddOrInviteUsersRequest");
    registerType<CheckUpdateRequest>("CheckUpdateRequest");
    registerType<CountryListRequest>("CountryListRequest");
    registerType<AuthSourcesListRequest>("AuthSourcesListRequest");
    registerType<UserPlansRequest>("UserPlansRequest");
    registerType<ResetUserPassword>("ResetUserPassword");
    registerType<ChangeUserPassword>("ChangeUserPassword");
    registerType<UserInfoRequest>("UserInfoRequest");
    registerType<K7GetDestinationsRequest>("K7GetDestinationsRequest");
    registerType<K7ListProjectsRequest>("K7ListProjectsRequest");
    registerType<K7ListProjectFoldersRequest>("K7ListProjectFoldersRequest");
    registerType<K7GetProjectRequest>("K7GetProjectRequest");
    registerType<K7ListFolderRequest>("K7ListFolderRequest");
    registerType<K7GetFolderRequest>("K7GetFolderRequest");
    registerType<K7GetAssetRequest>("K7GetAssetRequest");
    registerType<K7GetFileRequest>("K7GetFileRequest");
    registerType<NetworkTest>("NetworkTest");
    registerType<PerformanceTestSession>("PerformanceTestSession");
}
