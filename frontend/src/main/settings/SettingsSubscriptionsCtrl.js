// The subscriptions tab: the user's plans with their usage.
angular.module('hv.Main.Settings').controller('SettingsSubscriptionsCtrl', ['$scope', 'SettingsTabsService',
    'SettingsSubscriptionService', 'HostEnv',
    function ($scope, SettingsTabsService, SettingsSubscriptionService, HostEnv) {
        SettingsTabsService.announce('subscriptions');
        $scope.loading = true;
        $scope.error = '';
        $scope.plans = [];
        $scope.openCredit = HostEnv.openAddCreditInWebBrowser;
        SettingsSubscriptionService.fetchPlans().then(function (plans) {
            $scope.plans = plans.map(SettingsSubscriptionService.describe);
        }, function (error) {
            $scope.error = error;
        })['finally'](function () { $scope.loading = false; });
    }]);
