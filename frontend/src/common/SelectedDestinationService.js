// The K7 destination the user is choosing on the send view; every getter returns a copy.
angular.module('hv.Common')
    .factory('SelectedDestinationService', function () {
        var state;
        function reset() {
            state = {
                project: null, destination: null, agency: {}, agencyId: null, asset: null, file: null, k7Type: null,
                available: { projects: [], library: [] }
            };
        }
        reset();
        function accessor(key) {
            return [function () { return angular.copy(state[key]); },
                    function (value) { state[key] = angular.copy(value); }];
        }
        var service = {
            getSelectedAgency: function () { return angular.copy(state.agency); },
            setSelectedAgency: function (agency) {
                state.agency = angular.copy(agency || {});
                state.agencyId = state.agency.id;
            },
            getSelectedAgencyId: function () { return state.agencyId; },
            setSelectedAgencyId: function (id) {
                if (typeof id !== 'string')
                    throw new Error('Agency ID must be a string');
                var found = (state.available.projects || []).concat(state.available.library || [])
                    .filter(function (agency) { return agency && agency.id === id; })[0];
                state.agencyId = id;
                state.agency = angular.copy(found || {});
            },
            getAvailableAgencies: function () { return angular.copy(state.available); },
            setAvailableAgencies: function (destinationId, agencies) {
                state.available[destinationId] = angular.copy(agencies || []);
            },
            clearAllData: function () {
                state.project = state.destination = state.asset = state.file = state.k7Type = null;
            },
            // Everything, agencies included: a new sign-in starts from nothing.
            reset: reset
        };
        [['Project', 'project'], ['Destination', 'destination'], ['Asset', 'asset'], ['File', 'file'],
         ['K7Type', 'k7Type']].forEach(function (pair) {
            var both = accessor(pair[1]);
            service['getSelected' + pair[0]] = both[0];
            service['setSelected' + pair[0]] = both[1];
        });
        return service;
    });
