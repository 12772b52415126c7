// Puts a class (hv-scroll-class, default "has-scroll") on the element while its content overflows;
// checked again on the event named by the attribute.
angular.module('hv.Main.Chats').directive('hvAddClassIfScrollPresentOnEvent', ['$timeout', function ($timeout) {
    return {
        restrict: 'A',
        link: function (scope, element, attrs) {
            var className = attrs.hvScrollClass || 'has-scroll';
            function check() {
                $timeout(function () {
                    var node = element[0];
                    element.toggleClass(className, node.scrollHeight > node.clientHeight);
                }, 0, false);
            }
            scope.$on(attrs.hvAddClassIfScrollPresentOnEvent, check);
            check();
        }
    };
}]);
