// Adds the class named by "add-class" while the current path contains any of its comma-separated
// words.
angular.module('hv.Common')
    .directive('hvLocationAware', ['$location', function ($location) {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                function update() {
                    var path = $location.path();
                    var words = String(attrs.hvLocationAware || '').split(',').map(function (word) {
                        return word.trim();
                    }).filter(function (word) { return word.length > 0; });
                    element.toggleClass(attrs.addClass, words.some(function (word) { return path.indexOf(word) >= 0; }));
                }
                scope.$on('$stateChangeSuccess', update);
                update();
            }
        };
    }]);
