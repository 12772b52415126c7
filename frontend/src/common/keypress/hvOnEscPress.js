// Escape evaluates the expression; the key goes no further.
angular.module('hv.KeyPress')
    .directive('hvOnEscPress', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                element.on('keypress keydown', function (event) {
                    if (event.keyCode === 27 && event.type === 'keydown' || event.which === 27 && event.type === 'keypress') {
                        event.preventDefault();
                        scope.$apply(attrs.hvOnEscPress);
                    }
                });
            }
        };
    });
