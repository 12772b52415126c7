// The contact last opened from the list; the details view shows it.
angular.module('hv.Main.Contacts').factory('SelectedContactService', function () {
    var selected = null;
    return {
        get: function () { return selected; },
        set: function (contact) { selected = contact || null; },
        reset: function () { selected = null; }
    };
});
