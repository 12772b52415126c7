// The day of the month with its ordinal suffix ("21st").
angular.module('hv.Common')
    .filter('dayAndSuffixFilter', ['HvOrdinal', function (HvOrdinal) {
        return function (date) {
            var day = new Date(date).getDate();
            return isNaN(day) ? '' : day + HvOrdinal(day);
        };
    }]);
