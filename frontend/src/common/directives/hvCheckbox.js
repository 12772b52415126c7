// A focusable box bound to a model: "active" while true; a click or the space bar flips it.
angular.module('hv.Common')
    .directive('hvCheckbox', function () {
        return {
            restrict: 'A',
            require: 'ngModel',
            link: function (scope, element, attrs, model) {
                element.addClass('hv-checkbox').attr('tabindex', element.attr('tabindex') || '0')
                    .attr('role', 'checkbox');
                model.$render = function () {
                    element.toggleClass('active', model.$viewValue === true);
                    element.attr('aria-checked', model.$viewValue === true ? 'true' : 'false');
                };
                function flip() {
                    scope.$apply(function () {
                        model.$setViewValue(model.$viewValue !== true);
                        model.$render();
                    });
                }
                element.on('click', flip);
                element.on('keydown', function (event) {
                    if (event.keyCode === 32) {
                        event.preventDefault();
                        flip();
                    }
                });
            }
        };
    });
