// On the page body: no default touch starts; outside debug mode no context menu, dragging,
// right mouse button or text selection, as in a native window.
angular.module('hv.Main')
    .directive('hvSuppressEvents', ['HostEnv', function (HostEnv) {
        return {
            restrict: 'A',
            link: function (scope, element) {
                var body = element[0];
                body.addEventListener('touchstart', function (event) {
                    if (!jQuery(event.target).closest('.select2-drop').length)
                        event.preventDefault();
                }, true);
                if (HostEnv.isDebug())
                    return;
                ['contextmenu', 'dragstart', 'dragend', 'selectstart'].forEach(function (type) {
                    body.addEventListener(type, function (event) {
                        // Typing fields keep their own selection.
                        if (type === 'selectstart' && jQuery(event.target).is('input, textarea'))
                            return;
                        event.preventDefault();
                    }, true);
                });
                body.addEventListener('mousedown', function (event) {
                    if (event.button === 2)
                        event.preventDefault();
                }, true);
            }
        };
    }]);
