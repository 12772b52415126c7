// The K7 destinations of the signed-in user, fetched once per sign-in: one contact record per
// destination with at least one agency ("projects@…", "library@…").
angular.module('hv.Common')
    .factory('DestinationsService', ['$q', 'APP_CONFIG', 'HostEnv', 'SelectedDestinationService', 'SystemCleanerService',
        function ($q, APP_CONFIG, HostEnv, SelectedDestinationService, SystemCleanerService) {
            var promise = null;
            var service = {
                getK7Destination: function () {
                    if (promise)
                        return promise;
                    if (!HostEnv.isLoggedIn())
                        return $q.defer().promise;
                    promise = HostEnv.K7GetDestinationsRequest().then(function (answer) {
                        var destinations = angular.isObject(answer) && angular.isArray(answer.destinations)
                            ? answer.destinations : [];
                        return destinations.filter(function (destination) {
                            // Agencies are kept per kind of destination: "projects", "library".
                            SelectedDestinationService.setAvailableAgencies(String(destination.id).split('@')[0],
                                                                            destination.agencies);
                            return angular.isArray(destination.agencies) && destination.agencies.length > 0;
                        }).map(function (destination) {
                            return {
                                name: destination.name,
                                account: String(destination.id).replace('@', '\\40') + APP_CONFIG.JID_SUFFIX,
                                online: true,
                                destination: destination
                            };
                        });
                    });
                    return promise;
                },
                reset: function () { promise = null; }
            };
            SystemCleanerService.register('destinations', function () {
                service.reset();
                SelectedDestinationService.reset();
            });
            return service;
        }]);
