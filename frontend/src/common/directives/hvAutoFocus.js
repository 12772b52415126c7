// Focuses its element 400 ms after it is linked.
angular.module('hv.Common')
    .directive('hvAutoFocus', ['$timeout', function ($timeout) {
        return {
            restrict: 'A',
            link: function (scope, element) {
                var timer = $timeout(function () { element[0].focus(); }, 400);
                scope.$on('$destroy', function () { $timeout.cancel(timer); });
            }
        };
    }]);
