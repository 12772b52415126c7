// The speed test's figures: live, peak and average speeds per direction, with the last 20 speeds
// for the charts.
angular.module('hv.Diagnostics').factory('SpeedCheckService', ['$q', 'HostEnv',
    function ($q, HostEnv) {
        var HISTORY = 20;
        var LABELS = { SPEED: ' speed', PEAK_SPEED: ' peak speed', AVERAGE_SPEED: ' average speed', PACKET_LOSS: ' packet loss' };
        var SOURCES = { SPEED: 'speeds', PEAK_SPEED: 'peak', AVERAGE_SPEED: 'avg', PACKET_LOSS: 'packet_loss' };

        var checks = { RELAY: { label: 'Relay' }, LATENCY: { label: 'Latency' } };
        ['HTTP', 'UDT'].forEach(function (protocol) {
            ['UPLOAD', 'DOWNLOAD'].forEach(function (kind) {
                Object.keys(LABELS).forEach(function (suffix) {
                    var word = kind === 'UPLOAD' ? 'Upload' : 'Download';
                    checks[protocol + '_' + kind + '_' + suffix] = { label: word + LABELS[suffix], multiple: suffix === 'SPEED' };
                });
            });
        });

        var control = null;
        // The last final report of each test, by name, for the run under way.
        var finals = {};

        function movedBytes(report) {
            var figures = report && angular.isObject(report.report) ? report.report : {};
            return Number(figures.transferredBytes) || 0;
        }

        // Why a download test that moved nothing has no figures: it can only fetch the file its
        // upload test stored.
        function whyNoDownload(protocol, report) {
            var upload = finals['UPLOAD_' + protocol];
            var figures = upload && angular.isObject(upload.report) ? upload.report : {};
            if (upload && upload.result === 'ok' && upload.timeout && movedBytes(upload) < Number(figures.totalBytes))
                return 'No download was measured: the upload test reached its time limit before its test file was ' +
                       'stored, so there was no file to download.';
            if (!upload || upload.result !== 'ok')
                return 'No download was measured: the upload test failed, so there was no test file to download.';
            return 'No download was measured: the download test failed' + (report.error ? ' (' + report.error + ').' : '.');
        }

        var service = {
            checks: checks,
            isBusy: false,
            result: null,
            // Set when the download test ended without moving a byte: why there are no download
            // figures.
            downloadMissing: null,

            reset: function () {
                finals = {};
                service.downloadMissing = null;
                Object.keys(checks).forEach(function (name) {
                    var check = checks[name];
                    check.value = undefined;
                    check.complete = false;
                    if (check.multiple)
                        check.values = new Array(HISTORY + 1).join('0').split('').map(Number);
                });
            },

            // A test's figures: "UPLOAD_HTTP" feeds HTTP_UPLOAD_*, "DOWNLOAD_HTTP" HTTP_DOWNLOAD_*.
            applyProgress: function (name, report) {
                report = report || {};
                var figures = angular.isObject(report.report) ? report.report : report;
                var latency = report.latency !== undefined ? report.latency : figures.latency;
                if (latency !== undefined) {
                    var average = report.average_latency !== undefined ? report.average_latency : figures.average_latency;
                    checks.LATENCY.value = Number(latency) === 0 && average !== undefined ? average : latency;
                }
                var parts = String(name).split('_');
                var prefix = parts[1] + '_' + parts[0] + '_';
                Object.keys(SOURCES).forEach(function (suffix) {
                    var check = checks[prefix + suffix];
                    var value = figures[SOURCES[suffix]];
                    if (!check || value === undefined || value === null)
                        return;
                    if (suffix === 'SPEED') {
                        if (!angular.isArray(value) || !value.length)
                            return;
                        value = value[value.length - 1];
                    }
                    check.value = Number(value);
                    if (check.multiple && check.value !== 0)
                        check.values = check.values.slice(1 - HISTORY).concat([check.value]).slice(-HISTORY);
                });
            },

            applyFinished: function (name, report) {
                if (report && angular.isObject(report.report))
                    service.applyProgress(name, report.report);
                var parts = String(name).split('_');
                var prefix = parts[1] + '_' + parts[0] + '_';
                Object.keys(SOURCES).forEach(function (suffix) {
                    if (checks[prefix + suffix])
                        checks[prefix + suffix].complete = true;
                });
                report = report || {};
                finals[name] = report;
                if (parts[0] === 'DOWNLOAD' && report.result !== 'ok' && movedBytes(report) === 0)
                    service.downloadMissing = whyNoDownload(parts[1], report);
            },

            // Resolves with 'passed', 'failed' (shown as the result "error") or 'stopped'.
            start: function (pauseTransfers) {
                if (service.isBusy)
                    return $q.reject('busy');
                service.reset();
                service.isBusy = true;
                service.result = null;
                control = HostEnv.startPerformanceTests(pauseTransfers, {
                    progress: service.applyProgress,
                    finished: service.applyFinished
                });
                return control.promise.then(function (outcome) {
                    control = null;
                    service.isBusy = false;
                    service.result = outcome === 'failed' ? 'error' : outcome;
                    return outcome;
                });
            },

            stop: function () {
                if (control)
                    control.stop();
            }
        };
        service.reset();
        return service;
    }]);
