// The sign-in state: entering it forgets everything of the previous user and fixes the window size.
angular.module('hv.Login')
    .config(['$stateProvider', function ($stateProvider) {
        $stateProvider.state('login', {
            url: '/login', templateUrl: 'login.tpl.html', controller: 'LoginCtrl',
            onEnter: ['SystemCleanerService', 'UIWindowService', function (SystemCleanerService, UIWindowService) {
                SystemCleanerService.cleanSystem();
                UIWindowService.prepareForLogin();
            }]
        });
    }]);
