// The proxy settings panel of the sign-in screen.
angular.module('hv.ProxySettings')
    .directive('hvProxySettingsPanel', function () {
        return {
            restrict: 'A',
            templateUrl: 'hvProxySettingsPanel.tpl.html',
            scope: { config: '=' },
            controller: 'hvProxySettingsPanelCtrl'
        };
    });
