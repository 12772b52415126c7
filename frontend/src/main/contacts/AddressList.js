// Addresses as people paste them: separated by commas, semicolons, blanks or line breaks, in any
// mix. An address is the same whatever its case.
angular.module('hv.Main.Contacts').factory('AddressList', function () {
    var SEPARATORS = /[\s,;]+/;
    return {
        // The entries that a separator ended, and the text after the last separator (still
        // being typed).
        split: function (text) {
            var parts = String(text || '').split(SEPARATORS);
            var rest = parts.pop();
            return { entries: parts.filter(function (part) { return part.length > 0; }), rest: rest };
        },
        // Every entry, separated or not.
        all: function (text) {
            return String(text || '').split(SEPARATORS).filter(function (part) { return part.length > 0; });
        },
        // The list without repeats (compared without case), in its order, each as first written.
        unique: function (list) {
            var seen = {};
            return (list || []).filter(function (email) {
                var key = String(email).toLowerCase();
                if (seen[key])
                    return false;
                seen[key] = true;
                return true;
            });
        }
    };
});
