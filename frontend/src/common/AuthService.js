// The signed-in state as the page sees it: sign-in through the shell, its failures, and the moves
// between the sign-in view and the start view that follow the shell's signed-in state.
angular.module('hv.Common')
    .factory('AuthService', ['$q', '$rootScope', '$timeout', '$location', 'HostEnv', 'AuthSourcesListService',
                             'SystemCleanerService',
        function ($q, $rootScope, $timeout, $location, HostEnv, AuthSourcesListService, SystemCleanerService) {
            var pending = null;
            var failure = '';

            function hideSplashNextTurn() {
                $timeout(function () { HostEnv.setSplashScreen(false, false); });
            }
            // Told to the views at once, before the sign-in view replaces them and before the shell
            // ends the requests still out: what those leave unfinished then ends without a word
            // over the sign-in view. A sign-out may tell it twice (its start, then the signed-in
            // state turning off).
            function tellSignInEnds() { $rootScope.$broadcast('auth/signingOut'); }

            var service = {
                login: function (login, password, autoLogin) {
                    if (pending)
                        pending.reject('');
                    pending = $q.defer();
                    // Not an account: the shell turns the login back into the address by undoing its "\40",
                    // so only the "@" is escaped and every other character goes as typed.
                    HostEnv.signInClicked(String(login).replace('@', '\\40'), password, autoLogin === true);
                    return pending.promise;
                },
                isLoggedIn: function () { return HostEnv.isLoggedIn(); },
                getAuthFailErrorMessage: function () { return failure; },
                authFail: function (message) {
                    HostEnv.setSplashScreen(false, false);
                    failure = message || '';
                    $rootScope.$broadcast('auth/failed', failure);
                    if (pending) {
                        pending.reject(failure);
                        pending = null;
                    }
                },
                onRedirectToLogin: function () {
                    tellSignInEnds();
                    $timeout(function () { $location.path('/login'); }, 50);
                },
                onAuthStateChange: function () {
                    var asked = pending;
                    pending = null;
                    if (service.isLoggedIn()) {
                        failure = '';
                        HostEnv.getSourceId().then(function (sourceId) {
                            AuthSourcesListService.initRestrictions(sourceId, HostEnv.getBrowserProvider());
                            if (asked)
                                asked.resolve();
                            $location.path(AuthSourcesListService.getStartPath());
                            hideSplashNextTurn();
                        });
                    } else {
                        tellSignInEnds();
                        SystemCleanerService.cleanSystem();
                        AuthSourcesListService.clearRestrictions();
                        if (asked)
                            asked.reject(failure);
                        $timeout(function () {
                            $location.path('/login');
                            hideSplashNextTurn();
                        }, 50);
                    }
                }
            };
            return service;
        }]);
