// A list from the given index on.
angular.module('hv.Common')
    .filter('startFrom', function () {
        return function (list, start) {
            return angular.isArray(list) ? list.slice(Number(start) || 0) : list;
        };
    });
