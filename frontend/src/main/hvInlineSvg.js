// An SVG icon of the program's images, fetched as text through the request layer and put inline
// (so that style sheets can colour it). Scripts and event attributes are dropped.
angular.module('hv.Main')
    .directive('hvInlineSvg', ['$http', function ($http) {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                $http.get(attrs.hvInlineSvg).then(function (response) {
                    var text = typeof response.data === 'string' ? response.data : '';
                    var svg = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
                    if (!svg || svg.nodeName.toLowerCase() !== 'svg')
                        return;
                    jQuery(svg).find('script, foreignObject').remove();
                    jQuery(svg).find('*').addBack().each(function () {
                        var node = this;
                        Array.prototype.slice.call(node.attributes).forEach(function (attribute) {
                            if (/^on/i.test(attribute.name) || /javascript:/i.test(attribute.value))
                                node.removeAttribute(attribute.name);
                        });
                    });
                    element.empty().append(document.importNode(svg, true));
                });
            }
        };
    }]);
