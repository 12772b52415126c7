// The add-or-invite form's entries while the user moves between screens: the typed tags and, for
// each address found in the directory, the person's name.
angular.module('hv.Main.Contacts').factory('ContactsCacheService', function () {
    var entries = [];
    var names = {};
    return {
        getEntries: function () { return entries.slice(); },
        setEntries: function (list) { entries = (list || []).slice(); },
        getResolved: function () { return angular.copy(names); },
        getResolvedName: function (email) { return names.hasOwnProperty(email) ? names[email] : undefined; },
        setResolved: function (email, name) { names[email] = name; },
        forget: function (email) { delete names[email]; },
        reset: function () {
            entries = [];
            names = {};
        }
    };
});
