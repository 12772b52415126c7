// Which transfers tab is active, and its search text and status filter.
angular.module('hv.Main')
    .factory('TransfersTabsService', ['$location', function ($location) {
        var active = 'incoming', search = '', statusFilter = '';
        return {
            transitToIncoming: function () { active = 'incoming'; $location.path('/transfers/incoming'); },
            transitToOutgoing: function () { active = 'outgoing'; $location.path('/transfers/outgoing'); },
            setActiveIncoming: function () { active = 'incoming'; },
            setActiveOutgoing: function () { active = 'outgoing'; },
            isIncomingActive: function () { return active === 'incoming'; },
            isOutgoingActive: function () { return active === 'outgoing'; },
            updateSearch: function (text) { search = text || ''; },
            getSearch: function () { return search; },
            updateStatusFilter: function (key) { statusFilter = key || ''; },
            getStatusFilter: function () { return statusFilter; }
        };
    }]);
