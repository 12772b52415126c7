// ng-blur and ng-focus whose event may come inside a digest: a field that the page's own update
// disables, hides or removes while it has the focus loses it at once, so the browser fires blur
// (and focus on the next field) from within that update. Such a handler then runs in the digest
// under way instead of starting one inside it (which AngularJS refuses, "$digest already in
// progress"); any other time it starts its own, as before.
angular.module('hv.Common').config(['$provide', function ($provide) {
    ['ngBlur', 'ngFocus'].forEach(function (name) {
        var eventName = name.charAt(2).toLowerCase() + name.slice(3);
        $provide.decorator(name + 'Directive', ['$delegate', '$parse', '$rootScope', function ($delegate, $parse, $rootScope) {
            $delegate[0].compile = function (element, attributes) {
                var handler = $parse(attributes[name]);
                return function (scope, element) {
                    element.on(eventName, function (event) {
                        var run = function () { handler(scope, { $event: event }); };
                        if ($rootScope.$$phase)
                            scope.$evalAsync(run);
                        else
                            scope.$apply(run);
                    });
                };
            };
            return $delegate;
        }]);
    });
}]);
