// Ctrl+Enter (key code 10) evaluates the expression; the key goes no further.
angular.module('hv.KeyPress')
    .directive('hvOnCtrlEnterPress', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                element.on('keypress', function (event) {
                    if (event.which === 10 || event.keyCode === 10 || (event.ctrlKey && event.which === 13)) {
                        event.preventDefault();
                        scope.$apply(attrs.hvOnCtrlEnterPress);
                    }
                });
            }
        };
    });
