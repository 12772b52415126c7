// On the page body: one action per click however many clicks a double-click makes; no default
// touch starts; outside debug mode no context menu, dragging, right mouse button or text
// selection, as in a native window.
angular.module('hv.Main')
    .directive('hvSuppressEvents', ['HostEnv', function (HostEnv) {
        return {
            restrict: 'A',
            link: function (scope, element) {
                var body = element[0];
                // One click, one action. The later clicks of a double-click come down wherever the
                // pointer is by then, and the first click has often put another control there (Send
                // opens the list with a row's Delete, Accept gives way to Pause, Pause to Resume) or
                // changed what this one means: they reach nothing. A dblclick is kept for the
                // control that both clicks were on, none that came under the pointer since.
                var firstClicked = null;
                var CONTROL = 'a, button, input, select, textarea, label, [ng-click], [ng-dblclick], [role=checkbox]';
                function control(node) { return jQuery(node).closest(CONTROL)[0] || node; }
                body.addEventListener('click', function (event) {
                    if (event.detail === 1)
                        firstClicked = event.target;
                    if (event.detail < 2)
                        return;
                    event.preventDefault();
                    event.stopPropagation();
                }, true);
                body.addEventListener('dblclick', function (event) {
                    if (firstClicked && document.contains(firstClicked) && control(firstClicked) === control(event.target))
                        return;
                    event.preventDefault();
                    event.stopPropagation();
                }, true);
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
