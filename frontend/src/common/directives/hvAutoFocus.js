// Focuses its element 400 ms after it is linked, unless the user has put the focus in a field of
// her own by then: taking it from there would send the rest of her typing into this element.
angular.module('hv.Common')
    .directive('hvAutoFocus', ['$timeout', '$document', function ($timeout, $document) {
        return {
            restrict: 'A',
            link: function (scope, element) {
                var timer = $timeout(function () {
                    var focused = $document[0].activeElement;
                    if (!focused || focused === $document[0].body)
                        element[0].focus();
                }, 400);
                scope.$on('$destroy', function () { $timeout.cancel(timer); });
            }
        };
    }]);
