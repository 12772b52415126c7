// Reads the proxy settings from the shell and writes them back, when changed, on leaving.
angular.module('hv.ProxySettings')
    .controller('hvProxySettingsPanelCtrl', ['$scope', '$q', 'HostEnv', function ($scope, $q, HostEnv) {
        var saved = null;
        $scope.types = [];
        $scope.proxy = null;
        $scope.error = '';
        $q.all([HostEnv.proxyTypes(), HostEnv.proxySettings()]).then(function (answers) {
            $scope.types = angular.isArray(answers[0]) ? answers[0] : [];
            saved = angular.isObject(answers[1]) ? answers[1] : {};
            $scope.proxy = {
                type: saved.type, host: saved.host || '', port: saved.port ? String(saved.port) : '',
                login: saved.login || '', password: saved.password || ''
            };
        });
        $scope.isDirect = function () {
            return !$scope.proxy || $scope.proxy.type === 'auto' || $scope.proxy.type === 'noproxy';
        };
        function portValid(port) {
            var text = String(port === undefined || port === null ? '' : port).trim();
            return text === '' || (/^\d+$/.test(text) && Number(text) >= 1 && Number(text) <= 65535);
        }
        function changed() {
            return ['type', 'host', 'login', 'password'].some(function (key) {
                return String($scope.proxy[key] || '') !== String(saved[key] || '');
            }) || Number($scope.proxy.port || 0) !== Number(saved.port || 0);
        }
        $scope.back = function () {
            if ($scope.proxy && saved) {
                if (!$scope.isDirect() && !portValid($scope.proxy.port)) {
                    $scope.error = 'Port must be a number from 1 to 65535';
                    return;
                }
                if (changed()) {
                    HostEnv.setProxySettings({
                        type: $scope.proxy.type, host: $scope.proxy.host, port: Number($scope.proxy.port || 0),
                        login: $scope.proxy.login, password: $scope.proxy.password
                    });
                }
            }
            $scope.error = '';
            $scope.config.open = false;
        };
    }]);
