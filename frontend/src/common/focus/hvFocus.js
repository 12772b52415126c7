// Asks the element registered under a name (hvFocusOnEvt) to take the focus.
angular.module('hv.Focus')
    .factory('hvFocus', ['$rootScope', '$timeout', function ($rootScope, $timeout) {
        return function (name) {
            $timeout(function () { $rootScope.$broadcast('hvFocusEvt', name); });
        };
    }]);
