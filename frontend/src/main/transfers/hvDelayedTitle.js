// A tooltip that shows after a second of hovering.
angular.module('hv.Main.Transfers')
    .directive('hvDelayedTitle', ['$timeout', function ($timeout) {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                var pending;
                element.on('mouseenter', function () {
                    pending = $timeout(function () { element.attr('title', scope.$eval(attrs.hvDelayedTitle)); }, 1000, false);
                });
                element.on('mouseleave', function () {
                    $timeout.cancel(pending);
                    element.removeAttr('title');
                });
            }
        };
    }]);
