// The network check: one status per engine test, shown one result at a time.
angular.module('hv.Diagnostics').factory('NetworkCheckService', ['$timeout', 'HostEnv',
    function ($timeout, HostEnv) {
        var SHOW_MS = 200;
        var NAMES = ['LOCAL_NETWORK_CONNECTION', 'DNS', 'TCP_AUTHENTICATION_CONNECTION', 'BOSH_AUTHENTICATION_CONNECTION',
                     'HALVOREN_NETWORK', 'PROTOCOL_CONNECTION_HTTP', 'UPLOAD_HTTP', 'DOWNLOAD_HTTP',
                     'AUTHENTICATION_CONNECTION', 'PROTOCOL_CONNECTION', 'UPLOAD', 'DOWNLOAD'];
        var GROUPS = { AUTHENTICATION_CONNECTION: 'TCP_AUTHENTICATION_CONNECTION',
                       PROTOCOL_CONNECTION: 'PROTOCOL_CONNECTION_HTTP', UPLOAD: 'UPLOAD_HTTP', DOWNLOAD: 'DOWNLOAD_HTTP' };

        var checks = {};
        NAMES.forEach(function (name) { checks[name] = { status: undefined }; });
        var queue = [], showing = null, runEnded = true;

        var service = {
            checks: checks,
            isBusy: false,

            clear: function () {
                if (service.isBusy)
                    return;
                NAMES.forEach(function (name) { checks[name].status = undefined; });
            },

            run: function () {
                if (service.isBusy)
                    return;
                service.isBusy = true;
                runEnded = false;
                queue = [];
                NAMES.forEach(function (name) { checks[name].status = 'pending'; });
                HostEnv.startNetworkTests(function (name, report) {
                    queue.push({ name: name, status: report && report.result === 'ok' ? 'passed' : 'failed' });
                    showNext();
                }).then(function () {
                    runEnded = true;
                    showNext();
                });
            }
        };

        function recomputeGroups() {
            Object.keys(GROUPS).forEach(function (group) { checks[group].status = checks[GROUPS[group]].status; });
        }

        function showNext() {
            if (showing)
                return;
            if (queue.length) {
                var result = queue.shift();
                if (checks[result.name])
                    checks[result.name].status = result.status;
                recomputeGroups();
                showing = $timeout(function () {
                    showing = null;
                    showNext();
                }, SHOW_MS);
                return;
            }
            if (runEnded && service.isBusy) {
                NAMES.forEach(function (name) {
                    if (checks[name].status === 'pending')
                        checks[name].status = undefined;
                });
                service.isBusy = false;
            }
        }

        return service;
    }]);
