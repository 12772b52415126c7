// Keeps a click from reaching the elements around its element.
angular.module('hv.Common')
    .directive('hvEventStopClick', function () {
        return {
            restrict: 'A',
            link: function (scope, element) {
                element.on('click', function (event) { event.stopPropagation(); });
            }
        };
    });
