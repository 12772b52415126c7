// Splits a duration in milliseconds into days, hours, minutes, seconds and milliseconds.
angular.module('hv.Common')
    .factory('TimestampParser', function () {
        return {
            parse: function (milliseconds) {
                var value = Number(milliseconds);
                if (milliseconds === null || milliseconds === '' || !isFinite(value))
                    return null;
                return {
                    days: Math.floor(value / 86400000),
                    hours: Math.floor(value % 86400000 / 3600000),
                    minutes: Math.floor(value % 3600000 / 60000),
                    seconds: Math.floor(value % 60000 / 1000),
                    millis: value % 1000
                };
            }
        };
    });
