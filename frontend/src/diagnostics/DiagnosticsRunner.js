// Runs the engine's network tests through a test session of the shell: the network check's fixed
// sequence, and the speed test's upload and download. One session per run, ended and destroyed
// at its end whatever the outcome, so paused transfers always resume.
angular.module('hv.Diagnostics').factory('DiagnosticsRunner', ['$q', '$timeout', '$log', '$rootScope', 'HostEnv',
    'UtilsService', function ($q, $timeout, $log, $rootScope, HostEnv, UtilsService) {
        var NEXT_TEST_MS = 1;
        var SMALL_TEST_BYTES = 10240;
        var SPEED_TEST_BYTES = 524288000;

        var NETWORK_SEQUENCE = [
            ['createNetworkInterfaceTest'], ['createDNSTest'], ['createXMPPTCPConnectTest'],
            ['createHalvorenNetworkTest'], ['createRelayHTTPConnectTest'],
            ['createUploadTest', SMALL_TEST_BYTES], ['createDownloadTest', SMALL_TEST_BYTES]
        ];
        var SPEED_SEQUENCE = [['createUploadTest', SPEED_TEST_BYTES], ['createDownloadTest', SPEED_TEST_BYTES]];

        function call(object, method, args, callback) {
            if (!object || typeof object[method] !== 'function')
                return callback(null);
            object[method].apply(object, args.concat([callback]));
        }

        function endSession(session, begun) {
            if (!session)
                return;
            try {
                if (begun)
                    session.endSession();
                session.destroy();
            } catch (e) {
                $log.warn('Ending the test session failed', e);
            }
        }

        // Runs the steps one after another; the control's stop() ends the run early.
        function run(steps, begin, listeners) {
            var deferred = $q.defer();
            var session = null, running = null, pending = null, done = false, stopped = false;

            function finish(result) {
                if (done)
                    return;
                done = true;
                endSession(session, !!begin);
                session = null;
                deferred.resolve(result);
            }

            function next(index) {
                pending = null;
                if (stopped)
                    return;
                if (index === steps.length)
                    return finish('passed');
                call(session, steps[index][0], steps[index].slice(1), function (test) {
                    if (stopped)
                        return test && test.abort && test.abort();
                    if (!test)
                        return finish('failed');
                    running = test;
                    // The channel's signals arrive outside any digest: live figures are shown
                    // only from within one.
                    if (listeners.progress && test.progress)
                        test.progress.connect(function (name, report) {
                            UtilsService.safeApply($rootScope, function () {
                                if (!stopped)
                                    listeners.progress(name, report);
                            });
                        });
                    test.finished.connect(function (name, report) {
                        if (running !== test || stopped)
                            return;
                        running = null;
                        listeners.finished(name, report);
                        pending = $timeout(function () { next(index + 1); }, NEXT_TEST_MS);
                    });
                    test.start();
                });
            }

            var shell = HostEnv.nativeObject('shell');
            call(shell, 'createPerformanceTestSession', [], function (created) {
                session = created || null;
                if (stopped) {
                    endSession(session, false);
                    session = null;
                    return;
                }
                if (!session)
                    return finish('failed');
                if (begin)
                    begin(session);
                next(0);
            });

            return {
                promise: deferred.promise,
                stop: function () {
                    if (done || stopped)
                        return;
                    stopped = true;
                    if (pending)
                        $timeout.cancel(pending);
                    if (running && typeof running.abort === 'function')
                        running.abort();
                    running = null;
                    finish('stopped');
                }
            };
        }

        return {
            NETWORK_SEQUENCE: NETWORK_SEQUENCE,
            SPEED_TEST_BYTES: SPEED_TEST_BYTES,

            // Resolves 'passed' after the last test, 'failed' without a session or a test.
            // The session is begun without pausing anything: only a begun session hands the small
            // upload's file to the download that follows it.
            startNetworkTests: function (onResult) {
                return run(NETWORK_SEQUENCE, function (session) { session.beginSession(false); },
                           { finished: onResult }).promise;
            },

            // Resolves 'passed', 'failed' or 'stopped'; the control's stop() ends it early.
            startPerformanceTests: function (pauseTransfers, listeners) {
                return run(SPEED_SEQUENCE, function (session) { session.beginSession(pauseTransfers === true); },
                           listeners);
            }
        };
    }]);
