// Enter evaluates "with-shift", "with-alt" or "with-ctrl" when that modifier is down and the
// attribute is given, else its own expression; the key goes no further.
angular.module('hv.KeyPress')
    .directive('hvOnSmartEnterPress', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                element.on('keypress', function (event) {
                    if (event.which !== 13 && event.keyCode !== 13)
                        return;
                    event.preventDefault();
                    var expression = attrs.hvOnSmartEnterPress;
                    if (event.shiftKey && attrs.withShift)
                        expression = attrs.withShift;
                    else if (event.altKey && attrs.withAlt)
                        expression = attrs.withAlt;
                    else if (event.ctrlKey && attrs.withCtrl)
                        expression = attrs.withCtrl;
                    scope.$apply(expression);
                });
            }
        };
    });
