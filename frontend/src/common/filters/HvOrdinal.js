// The ordinal suffix of a day of the month.
angular.module('hv.Common')
    .factory('HvOrdinal', function () {
        return function (day) {
            if (day === 1 || day === 21 || day === 31)
                return 'st';
            if (day === 2 || day === 22)
                return 'nd';
            if (day === 3 || day === 23)
                return 'rd';
            return 'th';
        };
    });
