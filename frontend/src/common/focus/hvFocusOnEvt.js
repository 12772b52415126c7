// Selects its element's text when hvFocus is asked for the name in its attribute.
angular.module('hv.Focus')
    .directive('hvFocusOnEvt', ['$timeout', function ($timeout) {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                scope.$on('hvFocusEvt', function (event, name) {
                    if (name === attrs.hvFocusOnEvt)
                        $timeout(function () {
                            element[0].focus();
                            if (typeof element[0].select === 'function')
                                element[0].select();
                        });
                });
            }
        };
    }]);
