// The list of countries of the middle tier ({value, description} each).
angular.module('hv.Common')
    .factory('CountryListService', ['$q', '$rootScope', 'HostEnv', function ($q, $rootScope, HostEnv) {
        var countries = [];
        return {
            refresh: function () {
                var deferred = $q.defer();
                HostEnv.getCountryList(function (list) {
                    $rootScope.$evalAsync(function () {
                        countries = angular.isArray(list) ? list : [];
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
