// The user settings resource: read whole, written whole with the version it was read at.
angular.module('hv.Main.Settings').factory('SettingsDAO', ['$http', '$q', function ($http, $q) {
    return {
        fetchAll: function () {
            return $http.get('settings').then(function (response) { return (response.data || {}).settings; });
        },

        // A newer version on the native side (409) rejects with {conflict: true, settings: current}.
        update: function (settings) {
            return $http.put('settings', { settings: settings }).then(function (response) {
                var stored = (response.data || {}).settings;
                if (stored && stored._)
                    settings._ = angular.copy(stored._);
                return settings;
            }, function (response) {
                var data = (response && response.data) || {};
                return $q.reject({ conflict: response && response.status === 409, settings: data.settings,
                                   status: response && response.status });
            });
        }
    };
}]);
