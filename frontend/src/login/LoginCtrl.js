// The sign-in screen: the shell's splash while it signs in, the choice of sign-in source, and the
// side panels (connection check, SSO activation, proxy settings).
angular.module('hv.Login')
    .controller('LoginCtrl', ['$scope', '$interval', 'HostEnv', 'AuthSourcesListService',
        function ($scope, $interval, HostEnv, AuthSourcesListService) {
            $scope.splash = { on: HostEnv.isSplashScreen(), text: HostEnv.getSplashScreenText() };
            $scope.sources = AuthSourcesListService.getSources();
            $scope.auth = { selectedSourceId: '', headerSuffix: '', webSignIn: false, selected: null };
            $scope.year = new Date().getFullYear();
            // Which part of the form shows: "signIn" or "forgot".
            $scope.view = { section: 'signIn' };
            $scope.checkPanel = { open: false, openClass: 'open-login', isLoggedIn: false };
            $scope.proxyPanel = { open: false, openClass: 'open-login' };
            $scope.ssoPanel = { open: false, openClass: 'open-login', targetSourceId: '' };
            $scope.restrictions = AuthSourcesListService;

            var splashTimer = $interval(function () {
                $scope.splash.on = HostEnv.isSplashScreen();
                var text = HostEnv.getSplashScreenText();
                if (text)
                    $scope.splash.text = text;
            }, 200);

            function sourceById(id) {
                return $scope.sources.filter(function (source) { return source._id === id; })[0] || null;
            }
            function takeSelected() {
                $scope.auth.selectedSourceId = HostEnv.selectedAuthSource();
            }
            var sourcesTimer = null;
            if ($scope.sources.length === 0) {
                sourcesTimer = $interval(function () {
                    AuthSourcesListService.refresh().then(function () {
                        $scope.sources = AuthSourcesListService.getSources();
                        if ($scope.sources.length > 0 && sourcesTimer) {
                            $interval.cancel(sourcesTimer);
                            sourcesTimer = null;
                            takeSelected();
                        }
                    });
                }, 200);
            } else {
                takeSelected();
            }

            $scope.$watch('auth.selectedSourceId', function (id) {
                var source = sourceById(id);
                $scope.auth.selected = source;
                $scope.auth.headerSuffix = '';
                $scope.auth.webSignIn = false;
                if (!source)
                    return;
                HostEnv.selectedAuthSource(id);
                var browserProvider = HostEnv.getBrowserProvider();
                AuthSourcesListService.initRestrictions(id, browserProvider);
                if (source.shortId !== browserProvider && source.name !== 'halvoren' && source.title) {
                    $scope.auth.headerSuffix = ' with ' + source.title;
                    $scope.auth.webSignIn = !!source.loginUrl;
                }
            });
            $scope.$watch('sources', function () {
                $scope.auth.selected = sourceById($scope.auth.selectedSourceId);
            });

            $scope.isSsoSelected = function () {
                return !!$scope.auth.selected && $scope.auth.selected.name !== 'halvoren';
            };
            $scope.openPanel = function (panel) { panel.open = true; };

            $scope.$on('$destroy', function () {
                $interval.cancel(splashTimer);
                if (sourcesTimer)
                    $interval.cancel(sourcesTimer);
            });
        }]);
