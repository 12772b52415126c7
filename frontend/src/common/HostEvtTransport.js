// Fetches this page's queued push map from the bridge.
angular.module('hv.Common')
    .factory('HostEvtTransport', ['HostEnv', 'APP_CONFIG', function (HostEnv, APP_CONFIG) {
        return {
            getEvent: function (callback) {
                HostEnv.getQueuedResponsePush(APP_CONFIG.UNIQUE_ID_MAIN_APP, callback);
            }
        };
    }]);
