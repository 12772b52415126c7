// The size of the main window: fixed for the sign-in view, growable for the main screen.
angular.module('hv.Common')
    .factory('UIWindowService', ['$document', 'APP_CONFIG', 'HostEnv', function ($document, APP_CONFIG, HostEnv) {
        function px(value) {
            return typeof value === 'number' ? value + 'px' : value;
        }
        var service = {
            resizeWindow: function (width, height) { HostEnv.resizeMainWindow(width, height); },
            setMaxMinWindowSize: function (minWidth, maxWidth, minHeight, maxHeight) {
                var screen = $document[0].getElementById(APP_CONFIG.ROOT_NODE_ID);
                if (screen) {
                    screen.style.minWidth = px(minWidth);
                    screen.style.maxWidth = px(maxWidth);
                    screen.style.minHeight = px(minHeight);
                    screen.style.maxHeight = px(maxHeight);
                }
                HostEnv.setMainWindowMaxMinSize();
            },
            prepareForLogin: function () {
                service.resizeWindow(APP_CONFIG.MAX_WIDTH, APP_CONFIG.MAX_HEIGHT);
                service.setMaxMinWindowSize(APP_CONFIG.MAX_WIDTH, APP_CONFIG.MAX_WIDTH, APP_CONFIG.MAX_HEIGHT,
                                            APP_CONFIG.MAX_HEIGHT);
            },
            prepareForMain: function () {
                service.resizeWindow(APP_CONFIG.MAX_WIDTH, APP_CONFIG.MAX_HEIGHT);
                service.setMaxMinWindowSize(APP_CONFIG.MAX_WIDTH, 'none', APP_CONFIG.MAX_HEIGHT, 'none');
            }
        };
        return service;
    }]);
