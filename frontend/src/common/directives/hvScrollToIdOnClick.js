// On click scrolls its container ("scroll-container", default body) to the element named by the
// attribute's selector, or to itself.
angular.module('hv.Common')
    .directive('hvScrollToIdOnClick', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                element.on('click', function () {
                    var container = jQuery(attrs.scrollContainer || 'body');
                    var target = attrs.hvScrollToIdOnClick ? jQuery(attrs.hvScrollToIdOnClick) : jQuery(element);
                    if (!target.length || !container.length)
                        return;
                    var top = target.offset().top - container.offset().top + container.scrollTop();
                    container.animate({ scrollTop: top }, 'slow');
                });
            }
        };
    });
