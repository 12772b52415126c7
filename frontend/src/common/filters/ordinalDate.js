// A date in a format whose lone "d" takes the ordinal suffix.
angular.module('hv.Common')
    .filter('ordinalDate', ['$filter', 'HvOrdinal', function ($filter, HvOrdinal) {
        return function (timestamp, format) {
            var day = new Date(timestamp).getDate();
            if (isNaN(day))
                return '';
            var suffix = "'" + HvOrdinal(day) + "'";
            // A lone "d" outside quoted text takes the suffix.
            var out = '', quoted = false, text = String(format || '');
            for (var i = 0; i < text.length; ++i) {
                var c = text.charAt(i);
                out += c;
                if (c === "'")
                    quoted = !quoted;
                else if (!quoted && c === 'd' && text.charAt(i - 1) !== 'd' && text.charAt(i + 1) !== 'd')
                    out += suffix;
            }
            return $filter('date')(timestamp, out);
        };
    }]);
