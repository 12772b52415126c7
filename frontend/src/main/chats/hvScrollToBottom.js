// Keeps a message area at its bottom: on linking (unless "skip-initial-scroll") and on
// "hvScrollToBottom/apply" (animated when the event asks).
angular.module('hv.Main.Chats').directive('hvScrollToBottom', ['$timeout', function ($timeout) {
    return {
        restrict: 'A',
        link: function (scope, element, attrs) {
            var node = element[0];
            function scroll(animated) {
                $timeout(function () {
                    var bottom = node.scrollHeight - node.clientHeight;
                    if (bottom <= 0 || node.scrollTop >= bottom)
                        return;
                    if (animated && element.animate)
                        element.stop(true).animate({ scrollTop: bottom }, 'slow');
                    else
                        node.scrollTop = bottom;
                }, 0, false);
            }
            if (!attrs.hasOwnProperty('skipInitialScroll'))
                scroll(false);
            scope.$on('hvScrollToBottom/apply', function (event, animated) { scroll(animated === true); });
        }
    };
}]);
