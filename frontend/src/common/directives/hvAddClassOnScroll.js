// Carries the class named by the attribute while scrolled further than "offset" (default 0).
angular.module('hv.Common')
    .directive('hvAddClassOnScroll', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                var offset = Number(attrs.offset) || 0;
                element.on('scroll', function () {
                    element.toggleClass(attrs.hvAddClassOnScroll, element[0].scrollTop > offset);
                });
            }
        };
    });
