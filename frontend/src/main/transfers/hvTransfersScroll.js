// Tells the list's controller where the list is scrolled to, and scrolls back to the built rows
// on a mouse-up that leaves the list away from them.
angular.module('hv.Main.Transfers')
    .directive('hvTransfersScroll', function () {
        return {
            restrict: 'A',
            link: function (scope, element) {
                element.on('scroll', function () {
                    var top = element[0].scrollTop;
                    scope.$apply(function () { scope.onScroll(top); });
                });
                element.on('mouseup', function () {
                    var target = scope.snapBack(element[0].scrollTop);
                    if (target !== null)
                        element[0].scrollTop = target;
                });
            }
        };
    });
