// The list of countries of the middle tier ({value, description} each).
angular.module('hv.Common')
    .factory('CountryListService', ['$q', '$rootScope', 'HostEnv', function ($q, $rootScope, HostEnv) {
        var countries = [];
        return {
            // Resolves with a copy of the new list. An answer that is no list (the engine's "network
            // error", no answer in time among them) rejects with it and keeps the list held before:
            // a failed load must not read as a service without countries.
            refresh: function () {
                var deferred = $q.defer();
                HostEnv.getCountryList(function (list) {
                    $rootScope.$evalAsync(function () {
                        if (!angular.isArray(list)) {
                            deferred.reject(list);
                            return;
                        }
                        countries = list;
                        deferred.resolve(angular.copy(countries));
                    });
                });
                return deferred.promise;
            },
            getCountries: function () { return angular.copy(countries); },
            getNameByCode: function (code) {
                var entry = countries.filter(function (country) { return country.value === code; })[0];
                return entry ? entry.description : 'N/A';
            }
        };
    }]);
