// A value scaled by powers of 1024, with its unit.
angular.module('hv.Common')
    .factory('HvUnits', function () {
        return {
            scale: function (value, precision, units, overflow, blank) {
                var exponent = Math.floor(Math.log(value) / Math.log(1024));
                if (exponent < 0)
                    exponent = 0;
                var unit = exponent < units.length ? units[exponent] : overflow;
                return (value / Math.pow(1024, exponent)).toFixed(precision) + blank + unit;
            }
        };
    });
