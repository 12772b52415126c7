// The main screen's start: native requests to show a view, upload requests, the user's avatar.
angular.module('hv.Main')
    .run(['$rootScope', '$location', 'HostEnv', 'LoggedInUserService', 'UploadRequestService', 'SendFileCacheService',
        function ($rootScope, $location, HostEnv, LoggedInUserService, UploadRequestService, SendFileCacheService) {
            function go(path) {
                return function () { $rootScope.$evalAsync(function () { $location.path(path); }); };
            }
            HostEnv.goToSendFiles.connect(go('/sendfile'));
            HostEnv.showPreferencesView.connect(go('/settings/system'));
            // The files of an upload request join the send view's list as the native side reads them.
            UploadRequestService.setFileStore(function (paths) {
                return HostEnv.fileRecords(paths).then(function (records) {
                    SendFileCacheService.addItems(records);
                    $rootScope.$broadcast('sendfile/files/update');
                });
            });
            HostEnv.uploadFields.connect(function (request) {
                $rootScope.$evalAsync(function () { UploadRequestService.handle(request); });
            });
            LoggedInUserService.init();
        }]);
