// Tells the list's controller where the list is scrolled to.
angular.module('hv.Main.Transfers')
    .directive('hvTransfersScroll', function () {
        return {
            restrict: 'A',
            link: function (scope, element) {
                element.on('scroll', function () {
                    var top = element[0].scrollTop;
                    scope.$apply(function () { scope.onScroll(top); });
                });
            }
        };
    });
