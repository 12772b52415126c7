// Enter (key down or key press) evaluates the expression; the key goes no further.
angular.module('hv.Common')
    .directive('hvOnEnter', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                element.on('keydown keypress', function (event) {
                    if (event.which !== 13 && event.keyCode !== 13)
                        return;
                    event.preventDefault();
                    if (event.type === 'keydown')
                        scope.$apply(attrs.hvOnEnter);
                });
            }
        };
    });
