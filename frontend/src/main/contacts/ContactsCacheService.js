// The add-or-invite form's entries while the user moves between screens: the typed tags, for
// each address found in the directory the person's name, and the addresses the directory answered
// that nobody has. An address with neither answer is not known yet.
angular.module('hv.Main.Contacts').factory('ContactsCacheService', function () {
    var entries = [];
    var names = {};
    var nobody = {};
    return {
        getEntries: function () { return entries.slice(); },
        setEntries: function (list) { entries = (list || []).slice(); },
        getResolved: function () { return angular.copy(names); },
        getResolvedName: function (email) { return names.hasOwnProperty(email) ? names[email] : undefined; },
        setResolved: function (email, name) { names[email] = name; },
        isNoSuchUser: function (email) { return nobody.hasOwnProperty(email); },
        setNoSuchUser: function (email) { nobody[email] = true; },
        forget: function (email) {
            delete names[email];
            delete nobody[email];
        },
        reset: function () {
            entries = [];
            names = {};
            nobody = {};
        }
    };
});
