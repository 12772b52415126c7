// Holds CSS transitions back for the first 50 ms, so a view does not animate into place.
angular.module('hv.Common')
    .directive('hvDelayTransitions', ['$timeout', function ($timeout) {
        return {
            restrict: 'A',
            link: function (scope, element) {
                element.addClass('disable-transitions');
                $timeout(function () { element.removeClass('disable-transitions'); }, 50);
            }
        };
    }]);
