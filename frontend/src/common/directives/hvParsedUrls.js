// Shows its model text with every web address as a clickable span that opens it in the system
// browser. Built from text nodes: the text can never become markup; only http, https, ftp and
// mailto addresses (and "www." ones, as http) become links.
angular.module('hv.Common')
    .directive('hvParsedUrls', ['HostEnv', function (HostEnv) {
        var pattern = /(\b(?:https?|ftp):\/\/[^\s<>"]+|\bwww\.[^\s<>"]+|\bmailto:[^\s<>"]+)/gi;
        function target(text) {
            return /^www\./i.test(text) ? 'http://' + text : text;
        }
        return {
            restrict: 'A',
            scope: { text: '=hvParsedUrls' },
            link: function (scope, element) {
                function render(text) {
                    var node = element[0];
                    while (node.firstChild)
                        node.removeChild(node.firstChild);
                    var source = text === undefined || text === null ? '' : String(text);
                    var last = 0;
                    source.replace(pattern, function (match, group, offset) {
                        // A sentence's closing punctuation is not part of the address.
                        var address = match.replace(/[.,;:!?)]+$/, '');
                        if (offset > last)
                            node.appendChild(document.createTextNode(source.slice(last, offset)));
                        var link = document.createElement('span');
                        link.className = 'hv-parsed-url';
                        link.textContent = address;
                        link.addEventListener('click', function (event) {
                            event.preventDefault();
                            HostEnv.browseUrl(target(address));
                        });
                        node.appendChild(link);
                        last = offset + address.length;
                        return match;
                    });
                    if (last < source.length)
                        node.appendChild(document.createTextNode(source.slice(last)));
                }
                scope.$watch('text', render);
            }
        };
    }]);
