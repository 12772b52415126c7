// The connection-check panel of the sign-in screen and the preferences: the network check and,
// for a signed-in user, the speed test.
angular.module('hv.Diagnostics').directive('hvDiagnosticsPanel', function () {
    return {
        restrict: 'A',
        scope: { config: '=' },
        templateUrl: 'hvDiagnosticsPanel.tpl.html',
        controller: 'hvDiagnosticsPanelCtrl'
    };
});
