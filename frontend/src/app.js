// The application: starts the push pipeline and sign-in once the web channel is open.
angular.module('hv', ['hv.Templates', 'hv.Common', 'hv.Login', 'hv.Main', 'hv.Diagnostics', 'hv.ProxySettings',
                      'hv.ActivateSso', 'debounce', 'infinite-scroll'])
    .config(['$provide', function ($provide) {
        // Every request of the page goes to the native route table: "settings" becomes shell:/settings.
        $provide.decorator('$httpBackend', ['$delegate', 'HostEnv', function ($delegate, HostEnv) {
            var prefixed = function (method, url) {
                var args = Array.prototype.slice.call(arguments);
                args[1] = HostEnv.getXhrPrefix() + String(url).replace(/^\//, '');
                return $delegate.apply(this, args);
            };
            // Whatever else the backend offers (a test's mock backend) stays reachable.
            return angular.extend(prefixed, $delegate);
        }]);
    }])
    .run(['$rootScope', '$location', '$window', 'HostEvtManager', 'HostEnv',
        function ($rootScope, $location, $window, HostEvtManager, HostEnv) {
            HostEvtManager.init();
            if (!HostEnv.isLoggedIn())
                $location.path('/login');
            // The chat view's back button returns to where the user came from.
            $rootScope.$on('$stateChangeStart', function (event, toState, toParams, fromState) {
                $rootScope.previousPath = $rootScope.currentPath;
                $rootScope.currentPath = $location.path();
                $rootScope.previousState = fromState;
            });
            // When each state's view was first on screen (ms since the page's time origin), for the
            // start-up benchmark: two animation frames after the change, the view has been painted.
            var painted = $window.hvViewsPainted = {};
            $rootScope.$on('$stateChangeSuccess', function (event, toState) {
                if (painted[toState.name] !== undefined)
                    return;
                painted[toState.name] = null;
                $window.requestAnimationFrame(function () {
                    $window.requestAnimationFrame(function () { painted[toState.name] = $window.performance.now(); });
                });
            });
            HostEvtManager.signInReady();
        }]);
