// The K7 destinations of the signed-in user, fetched once per sign-in: one contact record per
// destination with at least one agency ("projects@…", "library@…").
angular.module('hv.Common')
    .factory('DestinationsService', ['$q', 'AccountAddress', 'HostEnv', 'SelectedDestinationService', 'SystemCleanerService',
        function ($q, AccountAddress, HostEnv, SelectedDestinationService, SystemCleanerService) {
            // One promise per sign-in: callers while signed out get it too, and it settles with
            // the first call after the sign-in, which sends the only request.
            var deferred = null, asked = false;
            var service = {
                getK7Destination: function () {
                    if (!deferred)
                        deferred = $q.defer();
                    if (asked || !HostEnv.isLoggedIn())
                        return deferred.promise;
                    asked = true;
                    deferred.resolve(HostEnv.K7GetDestinationsRequest().then(function (answer) {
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
                                account: AccountAddress.emailToAccount(destination.id),
                                online: true,
                                destination: destination
                            };
                        });
                    }));
                    return deferred.promise;
                },
                reset: function () {
                    deferred = null;
                    asked = false;
                }
            };
            SystemCleanerService.register('destinations', function () {
                service.reset();
                SelectedDestinationService.reset();
            });
            return service;
        }]);
