// The state of the log-file upload, told to every subscriber on each change.
angular.module('hv.Common')
    .factory('LogUploadService', ['HostEnv', function (HostEnv) {
        var types = { READY: 1, RUNNING: 2, FINISHED: 3, ERROR: 4 };
        var status = types.READY;
        var subscribers = [];

        function tell() {
            subscribers.slice().forEach(function (callback) { callback(status); });
        }
        return {
            checkLogUpload: function () { return status; },
            uploadLogs: function () {
                if (status === types.RUNNING) {
                    tell();
                    return;
                }
                status = types.RUNNING;
                HostEnv.uploadLogs().then(function (result) {
                    status = result && result.statusCode === 0 ? types.FINISHED : types.ERROR;
                    tell();
                });
                tell();
            },
            subscribe: function (callback) {
                if (typeof callback === 'function')
                    subscribers.push(callback);
            },
            unsubscribe: function (callback) {
                var index = subscribers.indexOf(callback);
                if (index >= 0)
                    subscribers.splice(index, 1);
            },
            getUploadStatusTypes: function () { return angular.copy(types); }
        };
    }]);
