#include "bridge/ScriptTypes.h"

#include "Networking/MTServices/AddOrInviteUsersRequest.h"
#include "Networking/MTServices/AuthSourcesListRequest.h"
#include "Networking/MTServices/ChangeUserPassword.h"
#include "Networking/MTServices/CheckUpdateRequest.h"
#include "Networking/MTServices/CountryListRequest.h"
#include "Networking/MTServices/K7GetAssetRequest.h"
#include "Networking/MTServices/K7GetDestinationsRequest.h"
#include "Networking/MTServices/K7GetFileRequest.h"
#include "Networking/MTServices/K7GetFolderRequest.h"
#include "Networking/MTServices/K7GetProjectRequest.h"
#include "Networking/MTServices/K7ListFolderRequest.h"
#include "Networking/MTServices/K7ListProjectFoldersRequest.h"
#include "Networking/MTServices/K7ListProjectsRequest.h"
#include "Networking/MTServices/ResetUserPassword.h"
#include "Networking/MTServices/UserInfoRequest.h"
#include "Networking/MTServices/UserPlansRequest.h"
#include "Networking/NetTests/NetworkTest.h"
#include "Networking/NetTests/PerformanceTestSession.h"

#include <QtQml>

namespace {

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
