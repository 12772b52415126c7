// Which settings tab is shown: the one whose view announced itself last.
angular.module('hv.Main.Settings').factory('SettingsTabsService', ['$rootScope', function ($rootScope) {
    var active = null;
    return {
        TABS: [
            { id: 'system', title: 'Preferences', state: 'main.settings.tabs.system' },
            { id: 'subscriptions', title: 'Subscriptions', state: 'main.settings.tabs.subscriptions' },
            { id: 'account', title: 'Account', state: 'main.settings.tabs.account' }
        ],
        announce: function (id) {
            active = id;
            $rootScope.$broadcast('settings/tabs/active', id);
        },
        getActive: function () { return active; }
    };
}]);
