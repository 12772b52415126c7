// Evaluates "scroll-down" when scrolled further down and "scroll-up" when scrolled up while not at
// the bottom; the scroll event stops here.
angular.module('hv.Common')
    .directive('hvWhenScrolled', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                var node = element[0];
                var last = node.scrollTop;
                element.on('scroll', function (event) {
                    event.stopPropagation();
                    var top = node.scrollTop;
                    var atBottom = top + node.clientHeight >= node.scrollHeight;
                    if (top > 0 && top > last && attrs.scrollDown)
                        scope.$apply(attrs.scrollDown);
                    else if (top < last && !atBottom && attrs.scrollUp)
                        scope.$apply(attrs.scrollUp);
                    last = top;
                });
            }
        };
    });
