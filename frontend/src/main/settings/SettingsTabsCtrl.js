// The settings tab row: the active tab is the one whose view announced itself last.
angular.module('hv.Main.Settings').controller('SettingsTabsCtrl', ['$scope', '$state', 'SettingsTabsService', 'HostEnv',
    function ($scope, $state, SettingsTabsService, HostEnv) {
        $scope.tabs = SettingsTabsService.TABS;
        $scope.active = SettingsTabsService.getActive();
        $scope.withoutBilling = !HostEnv.isBillingEnabled();
        $scope.go = function (tab) { $state.go(tab.state); };
        $scope.$on('settings/tabs/active', function (event, id) { $scope.active = id; });
    }]);
