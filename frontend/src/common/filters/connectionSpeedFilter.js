// Speeds as short texts ("1.5 KB/s"); "-/-" for a non-number.
angular.module('hv.Common')
    .filter('connectionSpeedFilter', ['HvUnits', function (HvUnits) {
        return function (bytesPerSecond, precision) {
            var value = Number(bytesPerSecond);
            if (bytesPerSecond === null || bytesPerSecond === '' || typeof bytesPerSecond === 'boolean' || !isFinite(value))
                return '-/-';
            if (value === 0)
                return '0 B/s';
            return HvUnits.scale(value, precision === undefined ? 1 : precision,
                                 ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s', 'PB/s'], '???', ' ');
        };
    }]);
