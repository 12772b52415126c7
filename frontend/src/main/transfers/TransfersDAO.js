// The engine's transfer resources: "downloads" and "uploads".
angular.module('hv.Main')
    .factory('TransfersDAO', ['$http', '$q', 'TransfersUtils', function ($http, $q, TransfersUtils) {
        var INCOMING = 'downloads', OUTGOING = 'uploads';
        function urlOf(transfer) { return (transfer.isIncoming() ? INCOMING : OUTGOING) + '/' + transfer.backendId; }
        function fetch(url) {
            return $http.get(url).then(function (response) { return TransfersUtils.unpackAll(response.data, url); });
        }
        var dao = {
            INCOMING_URL: INCOMING,
            OUTGOING_URL: OUTGOING,
            urlOf: urlOf,
            fetchIncoming: function () { return fetch(INCOMING); },
            fetchOutgoing: function () { return fetch(OUTGOING); },
            fetchAll: function () {
                return $q.all([dao.fetchIncoming(), dao.fetchOutgoing()]).then(function (lists) {
                    return { incoming: lists[0], outgoing: lists[1] };
                });
            },
            // Resolves with the engine's map of the transfer after the change (or nothing when the
            // engine answered without one); a collision (409) or another failure rejects.
            update: function (transfer) {
                var url = urlOf(transfer);
                return $http.put(url, TransfersUtils.pack(transfer, url)).then(function (response) {
                    var entry = (response.data || {})[url];
                    if (angular.isObject(entry) && angular.isObject(entry._) && entry._.version !== undefined)
                        transfer._ = { version: entry._.version };
                    return entry;
                });
            },
            remove: function (transfer) { return $http['delete'](urlOf(transfer)); },
            // The engine's answer to a change or deletion of a transfer it does not hold.
            isUnknownTransfer: function (failure) {
                var error = failure && failure.status === 404 && angular.isObject(failure.data) ? failure.data._error : null;
                return angular.isObject(error) && /^No transfer /.test(String(error.message));
            },
            create: function (data) { return $http.post(OUTGOING, data).then(function (response) { return response.data; }); }
        };
        return dao;
    }]);
