angular.module('hv.Diagnostics').controller('hvDiagnosticsPanelCtrl', ['$scope', '$rootScope', '$state', '$injector',
    '$element', '$timeout', '$filter', 'NetworkCheckService', 'SpeedCheckService', 'HostEnv', 'UtilsService',
    function ($scope, $rootScope, $state, $injector, $element, $timeout, $filter, NetworkCheckService, SpeedCheckService,
              HostEnv, UtilsService) {
        var SUPPORT_URL = 'https://help.halvoren.com/';
        var LEAVE_TEXT = 'A speed test is still in progress. Leaving this page will interrupt this investigation. ' +
            'Would you like to continue?';

        $scope.network = NetworkCheckService;
        $scope.checks = NetworkCheckService.checks;
        $scope.speed = SpeedCheckService;
        $scope.figures = SpeedCheckService.checks;

        $scope.rows = [
            { name: 'LOCAL_NETWORK_CONNECTION', title: 'Local Network', failure: 'Cannot connect to your local network, ' +
              'please check that your cable is plugged in or you are connected to WIFI' },
            { name: 'DNS', title: 'DNS', failure: 'Cannot resolve network hostnames, please check that you can connect to your DNS server' },
            { name: 'AUTHENTICATION_CONNECTION', title: 'Authentication Connection', support: true,
              failure: 'We cannot connect to the authentication service using TCP port 5222, please enable this port to ' +
                       'continue operation. Please visit ' },
            { name: 'HALVOREN_NETWORK', title: 'Halvoren Network', support: true,
              failure: 'Cannot connect to the halvoren network Please visit ' },
            { name: 'PROTOCOL_CONNECTION', title: 'Protocol Connection', support: true,
              failure: 'Cannot connect to Halvoren remote services via TCP, this will restrict you from being able to upload ' +
                       'or download content. Please visit ' },
            { name: 'UPLOAD', title: 'Upload Check', support: true, signedIn: true,
              failure: 'Upload test failed, please ensure that you have the required connectivity to use Halvoren. Please visit ' },
            { name: 'DOWNLOAD', title: 'Download Check', support: true, signedIn: true,
              failure: 'Download test failed, please ensure that you have the required connectivity to use Halvoren. Please visit ' }
        ];
        $scope.rowShown = function (row) { return !row.signedIn || ($scope.config && $scope.config.isLoggedIn); };
        $scope.statusText = function (name) {
            return { pending: 'Checking...', passed: 'Passed', failed: 'Failed' }[$scope.checks[name].status] || '';
        };
        $scope.openSupport = function () { HostEnv.browseUrl(SUPPORT_URL); };
        $scope.busy = function () { return NetworkCheckService.isBusy || SpeedCheckService.isBusy; };
        $scope.runNetwork = function () { NetworkCheckService.run(); };

        // Speed figures.
        function figure(name) { return $scope.figures[name]; }
        $scope.uploadNow = function () {
            var speed = figure('HTTP_UPLOAD_SPEED');
            return speed.complete ? figure('HTTP_UPLOAD_AVERAGE_SPEED').value : speed.value;
        };
        $scope.downloadNow = function () {
            var speed = figure('HTTP_DOWNLOAD_SPEED');
            return speed.complete ? figure('HTTP_DOWNLOAD_AVERAGE_SPEED').value : speed.value;
        };
        // A download that could not run has no speed, not a speed of 0.
        $scope.downloadFigure = function (value) {
            return SpeedCheckService.downloadMissing ? 'Not measured' : $filter('connectionSpeedFilter')(value);
        };

        function askYesNo(buttons, main, additional, answered) {
            HostEnv.showMessageBox('', main, additional, buttons, '', false, function (answer) {
                UtilsService.safeApply($scope, function () { answered(answer); });
            });
        }

        $scope.startSpeed = function () {
            var transfers = $injector.has('TransfersRepository') ? $injector.get('TransfersRepository') : null;
            var active = transfers && transfers.checkActive ? transfers.checkActive() : null;
            (active && active.then ? active : { then: function (fn) { fn(false); } }).then(function (running) {
                if (!running)
                    return SpeedCheckService.start(false);
                askYesNo(['Yes', 'No', 'Cancel'],
                         'In order to achieve the most accurate results, any current transfers should be paused for the duration of the speed test.',
                         'Do you wish to pause transfers during the speed tests?', function (answer) {
                             if (answer === 0 || answer === 1)
                                 SpeedCheckService.start(answer === 0);
                         });
            });
        };
        $scope.stopSpeed = function () { SpeedCheckService.stop(); };

        function close() {
            $scope.config.open = false;
        }
        $scope.back = function () {
            if (!SpeedCheckService.isBusy)
                return close();
            askYesNo(['Yes', 'No'], LEAVE_TEXT, '', function (answer) {
                if (answer === 0) {
                    SpeedCheckService.stop();
                    close();
                }
            });
        };
        var leaving = false;
        var unwatchState = $rootScope.$on('$stateChangeStart', function (event, toState, toParams) {
            if (leaving || !SpeedCheckService.isBusy || !$scope.config || !$scope.config.open)
                return;
            event.preventDefault();
            askYesNo(['Yes', 'No'], LEAVE_TEXT, '', function (answer) {
                if (answer !== 0)
                    return;
                SpeedCheckService.stop();
                leaving = true;
                $state.go(toState, toParams)['finally'](function () { leaving = false; });
            });
        });
        $scope.$on('$destroy', unwatchState);

        $scope.$watch('config.open', function (open) {
            if (!open)
                return;
            NetworkCheckService.clear();
            if (SpeedCheckService.isBusy) {
                $timeout(function () {
                    var figures = $element[0].querySelector('.hv-speed-figures');
                    if (figures && figures.scrollIntoView)
                        figures.scrollIntoView();
                });
            }
        });
    }]);
