describe('the diagnostics panel\'s runs', function () {
    var $timeout, $rootScope, NetworkCheckService, SpeedCheckService, session, calls;

    // A test session as the web channel shows it: factories answer a test through the callback.
    function fakeSession(failFactory) {
        calls = [];
        var made = [];
        var result = { made: made };
        ['createNetworkInterfaceTest', 'createDNSTest', 'createXMPPTCPConnectTest', 'createHalvorenNetworkTest',
         'createRelayHTTPConnectTest', 'createUploadTest', 'createDownloadTest'].forEach(function (factory) {
            result[factory] = function () {
                var args = Array.prototype.slice.call(arguments);
                var callback = args.pop();
                calls.push(factory);
                if (factory === failFactory)
                    return callback(null);
                var test = { factory: factory, args: args, finished: hvFake.signal(), progress: hvFake.signal(), started: 0, aborted: 0 };
                test.start = function () { test.started += 1; };
                test.abort = function () { test.aborted += 1; };
                made.push(test);
                callback(test);
            };
        });
        ['beginSession', 'endSession', 'destroy'].forEach(function (name) {
            result[name] = function () { calls.push(name + (arguments.length ? '(' + arguments[0] + ')' : '')); };
        });
        return result;
    }

    function last() { return session.made[session.made.length - 1]; }

    beforeEach(module('hv.Common', 'hv.Diagnostics'));
    beforeEach(inject(function (_$timeout_, _$rootScope_, _NetworkCheckService_, _SpeedCheckService_) {
        $timeout = _$timeout_;
        $rootScope = _$rootScope_;
        NetworkCheckService = _NetworkCheckService_;
        SpeedCheckService = _SpeedCheckService_;
    }));

    describe('the network check', function () {
        var NAMES = ['LOCAL_NETWORK_CONNECTION', 'DNS', 'TCP_AUTHENTICATION_CONNECTION', 'HALVOREN_NETWORK',
                     'PROTOCOL_CONNECTION_HTTP', 'UPLOAD_HTTP', 'DOWNLOAD_HTTP'];

        it('runs the seven tests in order and shows each result 200 ms after the previous one', function () {
            session = fakeSession();
            hvFake.shell.createPerformanceTestSession.returns(session);
            NetworkCheckService.run();
            expect(NetworkCheckService.checks.DNS.status).toBe('pending');
            NAMES.forEach(function (name, i) {
                expect(last().factory).toBe(calls[i + 1]);
                expect(last().started).toBe(1);
                last().finished.emit(name, { result: i === 3 ? 'error' : 'ok' });
                $timeout.flush(1);
            });
            // Begun, without a pause, so that the download gets the small upload's file.
            expect(calls).toEqual(['beginSession(false)', 'createNetworkInterfaceTest', 'createDNSTest',
                                   'createXMPPTCPConnectTest', 'createHalvorenNetworkTest', 'createRelayHTTPConnectTest',
                                   'createUploadTest', 'createDownloadTest', 'endSession', 'destroy']);
            expect(session.made[5].args).toEqual([10240]);
            var shown = function () {
                return NAMES.map(function (name) { return NetworkCheckService.checks[name].status; });
            };
            // Only the first result shows yet; the rest follow one per 200 ms.
            expect(shown().filter(function (s) { return s !== 'pending'; }).length).toBe(1);
            $timeout.flush(190);
            expect(shown().filter(function (s) { return s !== 'pending'; }).length).toBe(1);
            $timeout.flush(10);
            expect(shown().filter(function (s) { return s !== 'pending'; }).length).toBe(2);
            for (var step = 0; step < 6; ++step)
                $timeout.flush(200);
            expect(shown()).toEqual(['passed', 'passed', 'passed', 'failed', 'passed', 'passed', 'passed']);
            expect(NetworkCheckService.checks.AUTHENTICATION_CONNECTION.status).toBe('passed');
            expect(NetworkCheckService.checks.UPLOAD.status).toBe('passed');
            expect(NetworkCheckService.checks.BOSH_AUTHENTICATION_CONNECTION.status).toBeUndefined();
            expect(NetworkCheckService.isBusy).toBe(false);
        });

        it('ends as failed without a session or a test, and leaves no check pending', function () {
            hvFake.shell.createPerformanceTestSession.returns(null);
            NetworkCheckService.run();
            $rootScope.$digest();
            expect(NetworkCheckService.checks.DNS.status).toBeUndefined();
            expect(NetworkCheckService.isBusy).toBe(false);

            session = fakeSession('createDNSTest');
            hvFake.shell.createPerformanceTestSession.returns(session);
            NetworkCheckService.run();
            last().finished.emit('LOCAL_NETWORK_CONNECTION', { result: 'ok' });
            $timeout.flush();
            expect(calls).toEqual(['beginSession(false)', 'createNetworkInterfaceTest', 'createDNSTest', 'endSession',
                                   'destroy']);
            expect(NetworkCheckService.checks.LOCAL_NETWORK_CONNECTION.status).toBe('passed');
            expect(NetworkCheckService.checks.DNS.status).toBeUndefined();
        });
    });

    describe('the speed test', function () {
        beforeEach(function () {
            session = fakeSession();
            hvFake.shell.createPerformanceTestSession.returns(session);
        });

        it('feeds live, peak and average figures and the last 20 speeds, then the download, then ends the session', function () {
            SpeedCheckService.start(true);
            expect(calls).toEqual(['beginSession(true)', 'createUploadTest']);
            expect(last().args).toEqual([524288000]);
            last().progress.emit('UPLOAD_HTTP', { avg: 50, speeds: [0, 0, 100], peak: 120, transferredBytes: 5, totalBytes: 9 });
            last().progress.emit('UPLOAD_HTTP', { avg: 60, speeds: [0, 100, 0], peak: 120, latency: 0, average_latency: 12 });
            var checks = SpeedCheckService.checks;
            expect([checks.HTTP_UPLOAD_SPEED.value, checks.HTTP_UPLOAD_PEAK_SPEED.value, checks.HTTP_UPLOAD_AVERAGE_SPEED.value,
                    checks.LATENCY.value]).toEqual([0, 120, 60, 12]);
            expect(checks.HTTP_UPLOAD_SPEED.values.length).toBe(20);
            expect(checks.HTTP_UPLOAD_SPEED.values.slice(-2)).toEqual([0, 100]);
            last().finished.emit('UPLOAD_HTTP', { result: 'ok', timeout: true, report: { avg: 70, speeds: [], peak: 130 } });
            expect(checks.HTTP_UPLOAD_SPEED.complete).toBe(true);
            expect(checks.HTTP_UPLOAD_AVERAGE_SPEED.value).toBe(70);
            $timeout.flush(1);
            expect(calls.slice(-1)).toEqual(['createDownloadTest']);
            last().finished.emit('DOWNLOAD_HTTP', { result: 'error', error: 'x', code: 3 });
            $timeout.flush(1);
            expect(calls.slice(-2)).toEqual(['endSession', 'destroy']);
            expect(SpeedCheckService.isBusy).toBe(false);
        });

        it('says why a download that moved nothing has no figures, by how its upload ended', function () {
            var stored = { result: 'ok', report: { transferredBytes: 9, totalBytes: 9 } };
            var refused = { result: 'error', error: 'missing fileId for test download', code: 10003,
                            report: { transferredBytes: 0, totalBytes: 9 } };
            var cases = [
                [{ result: 'ok', timeout: true, report: { transferredBytes: 5, totalBytes: 9 } }, refused,
                 'No download was measured: the upload test reached its time limit before its test file was stored, ' +
                 'so there was no file to download.'],
                [{ result: 'error', error: 'x', code: 3, report: { transferredBytes: 0, totalBytes: 9 } }, refused,
                 'No download was measured: the upload test failed, so there was no test file to download.'],
                [stored, { result: 'error', error: 'missed url in header from mt', code: 10003 },
                 'No download was measured: the download test failed (missed url in header from mt).'],
                // Bytes that did arrive are a measurement, also of a download that failed later.
                [stored, { result: 'error', error: 'x', code: 3, report: { transferredBytes: 4, totalBytes: 9 } }, null],
                [stored, { result: 'ok', report: { transferredBytes: 9, totalBytes: 9 } }, null]
            ];
            cases.forEach(function (c) {
                SpeedCheckService.start(false);
                last().finished.emit('UPLOAD_HTTP', c[0]);
                $timeout.flush(1);
                last().finished.emit('DOWNLOAD_HTTP', c[1]);
                $timeout.flush(1);
                expect(SpeedCheckService.downloadMissing).toBe(c[2]);
            });
            // A new run has its own reason.
            SpeedCheckService.start(false);
            expect(SpeedCheckService.downloadMissing).toBe(null);
        });

        it('stopping during the upload aborts it, never starts the download, and ends the session', function () {
            SpeedCheckService.start(false);
            var upload = last();
            SpeedCheckService.stop();
            upload.finished.emit('UPLOAD_HTTP', { result: 'error' });
            $timeout.flush();
            expect(upload.aborted).toBe(1);
            expect(calls).toEqual(['beginSession(false)', 'createUploadTest', 'endSession', 'destroy']);
            expect(SpeedCheckService.isBusy).toBe(false);
        });

        it('a test that cannot be made ends the run with an error and still ends the session', function () {
            session = fakeSession('createUploadTest');
            hvFake.shell.createPerformanceTestSession.returns(session);
            var outcome;
            SpeedCheckService.start(true).then(function (o) { outcome = o; });
            $rootScope.$digest();
            expect(outcome).toBe('failed');
            expect(SpeedCheckService.result).toBe('error');
            expect(calls).toEqual(['beginSession(true)', 'createUploadTest', 'endSession', 'destroy']);
        });
    });
});
