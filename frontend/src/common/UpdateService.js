// Whether a newer version is offered, and its download.
angular.module('hv.Common')
    .factory('UpdateService', ['$q', '$rootScope', 'HostEnv', 'AuthSourcesListService',
        function ($q, $rootScope, HostEnv, AuthSourcesListService) {
            var latest = HostEnv.getCurrentVersion();
            return {
                checkUpdate: function () {
                    var deferred = $q.defer();
                    if (!AuthSourcesListService.isUpdateEnabled()) {
                        deferred.resolve({ newUpdates: false });
                        return deferred.promise;
                    }
                    HostEnv.checkUpdate(function (status, message) {
                        $rootScope.$evalAsync(function () {
                            if (status === 202)
                                deferred.resolve({ newUpdates: true, version: message });
                            else if (status === 304)
                                deferred.resolve({ newUpdates: false });
                            else
                                deferred.reject(message);
                        });
                    });
                    return deferred.promise;
                },
                downloadUpdate: function () { HostEnv.downloadUpdate(); },
                installUpdate: function () { HostEnv.installUpdate(); },
                isInProgress: function () { return HostEnv.isDownloadUpdateRunning(); },
                isNewUpdateAvailable: function () { return latest !== HostEnv.getCurrentVersion(); },
                getUpdateVersionNumber: function () { return latest; },
                onUpdateDownload: function (success, versionOrError) {
                    if (success) {
                        latest = versionOrError;
                        $rootScope.$broadcast('update/download/finish', { version: versionOrError });
                    } else {
                        $rootScope.$broadcast('update/download/finish', { error: versionOrError });
                    }
                }
            };
        }]);
