// The main screen's start: native requests to show a view, upload requests, the user's avatar.
angular.module('hv.Main')
    .run(['$rootScope', '$location', 'HostEnv', 'LoggedInUserService', 'UploadRequestService',
        function ($rootScope, $location, HostEnv, LoggedInUserService, UploadRequestService) {
            function go(path) {
                return function () { $rootScope.$evalAsync(function () { $location.path(path); }); };
            }
            HostEnv.goToSendFiles.connect(go('/sendfile'));
            HostEnv.showPreferencesView.connect(go('/settings/system'));
            HostEnv.uploadFields.connect(function (request) {
                $rootScope.$evalAsync(function () { UploadRequestService.handle(request); });
            });
            LoggedInUserService.init();
        }]);
