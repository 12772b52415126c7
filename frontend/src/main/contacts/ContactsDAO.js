// Reads and removes roster contacts through the request layer and joins them with the K7
// destinations. Reads within a second of the previous one share its answer.
angular.module('hv.Main.Contacts').factory('ContactsDAO', ['$http', '$q', '$timeout', 'ContactsFactory', 'DestinationsService',
    function ($http, $q, $timeout, ContactsFactory, DestinationsService) {
        var SHARE_MS = 1000;
        // People are not kept waiting longer than this for destinations that do not come.
        var DESTINATIONS_WAIT_MS = 5000;

        // The previous call's promise while it is younger than a second.
        function shared(call) {
            var last = null, at = 0;
            return function () {
                var now = Date.now();
                if (last && now - at < SHARE_MS)
                    return last;
                at = now;
                last = call();
                return last;
            };
        }

        function byName(a, b) {
            var x = String(a.getName() || '').toLowerCase(), y = String(b.getName() || '').toLowerCase();
            return x < y ? -1 : (x > y ? 1 : 0);
        }

        var getDestinations = shared(function () {
            var deferred = $q.defer();
            var late = $timeout(function () { deferred.resolve([]); }, DESTINATIONS_WAIT_MS);
            $q.when(DestinationsService.getK7Destination()).then(function (destinations) {
                $timeout.cancel(late);
                deferred.resolve((destinations || []).map(ContactsFactory.fromRecord));
            }, function () { deferred.resolve([]); });
            return deferred.promise;
        });

        return {
            fetchAll: shared(function () {
                var people = $http.get('contacts').then(function (response) {
                    return ContactsFactory.createAll((response.data || {}).contacts);
                });
                return $q.all([getDestinations(), people]).then(function (parts) {
                    return (parts[0] || []).concat(parts[1]).sort(byName);
                });
            }),

            getDestinations: getDestinations,

            fetchProfile: function (account) {
                return $http.get('users/' + account + '?depth=0').then(function (response) {
                    var data = response.data || {};
                    var keys = Object.keys(data).filter(function (key) { return key !== '_'; });
                    return keys.length ? data[keys[0]] : null;
                });
            },

            remove: function (contact) {
                return $http['delete']('contacts/' + contact.getAccount());
            }
        };
    }]);
