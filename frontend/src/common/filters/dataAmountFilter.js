// Byte counts as short texts ("1.5KB"); "0B" for 0 or a non-number.
angular.module('hv.Common')
    .filter('dataAmountFilter', ['HvUnits', function (HvUnits) {
        return function (bytes, precision) {
            var value = Number(bytes);
            if (bytes === null || bytes === '' || typeof bytes === 'boolean' || !isFinite(value) || value === 0)
                return '0B';
            return HvUnits.scale(value, precision === undefined ? 1 : precision,
                                 ['B', 'KB', 'MB', 'GB', 'TB', 'PB'], '?B', '');
        };
    }]);
