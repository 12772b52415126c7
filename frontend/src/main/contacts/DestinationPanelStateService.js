// Whether the send view's destination panel is open and the path of levels it shows.
angular.module('hv.Main.Contacts').factory('DestinationPanelStateService', function () {
    var open = false;
    var levels = [];
    return {
        isOpen: function () { return open; },
        setOpen: function (flag) { open = flag === true; },
        getLevels: function () { return angular.copy(levels); },
        setLevels: function (list) { levels = angular.copy(list || []); },
        reset: function () {
            open = false;
            levels = [];
        }
    };
});
