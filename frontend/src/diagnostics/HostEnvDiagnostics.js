// The diagnostics runners of the host facade.
angular.module('hv.Diagnostics').config(['$provide', function ($provide) {
    $provide.decorator('HostEnv', ['$delegate', '$injector', function ($delegate, $injector) {
        function runner() { return $injector.get('DiagnosticsRunner'); }
        $delegate.startNetworkTests = function (onResult) { return runner().startNetworkTests(onResult); };
        $delegate.startPerformanceTests = function (pauseTransfers, listeners) {
            return runner().startPerformanceTests(pauseTransfers, listeners);
        };
        return $delegate;
    }]);
}]);
