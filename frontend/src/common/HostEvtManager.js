// Starts the push pipeline and connects the native sign-in and update signals to their services.
angular.module('hv.Common')
    .provider('HostEvtManager', function () {
        this.$get = ['$rootScope', '$injector', 'APP_CONFIG', 'HostEnv', 'HostEvtFactory', 'HostEvtObserver',
                     'HostEvtHandler', 'AuthService', 'UpdateService',
            function ($rootScope, $injector, APP_CONFIG, HostEnv, HostEvtFactory, HostEvtObserver, HostEvtHandler,
                      AuthService, UpdateService) {
                var connected = false;
                function inDigest(fn) {
                    return function () {
                        var args = arguments;
                        if ($rootScope.$$phase)
                            fn.apply(null, args);
                        else
                            $rootScope.$apply(function () { fn.apply(null, args); });
                    };
                }
                var onAuthFail = inDigest(function (message) { AuthService.authFail(message); });
                var onAuthStateChange = inDigest(function () { AuthService.onAuthStateChange(); });
                var onRedirect = inDigest(function () { AuthService.onRedirectToLogin(); });
                var onUpdateDownload = inDigest(function (success, version) {
                    UpdateService.onUpdateDownload(success, version);
                });
                var onChatRequest = inDigest(function (account) {
                    // The contacts view marks its list for a refresh on this broadcast.
                    $rootScope.$broadcast('contacts/refresh/needed', account);
                    $injector.get('$state').go('main.chats.contact', { account: account });
                });

                return {
                    init: function () {
                        HostEnv.registerWindow(APP_CONFIG.UNIQUE_ID_MAIN_APP);
                        if (!connected) {
                            HostEvtFactory.subjects().forEach(function (subject) {
                                HostEvtObserver.subscribe(subject, HostEvtHandler.handleEvent);
                            });
                            // Once: the channel logs a disconnect of what was never connected as an error.
                            HostEnv.responsePushToFrontend.connect(HostEvtObserver.onPush);
                            HostEnv.subscribeToDownloadUpdate(onUpdateDownload);
                            HostEnv.openChatWithContact(onChatRequest);
                            HostEnv.signInFailed.connect(onAuthFail);
                            HostEnv.isLoggedInChanged.connect(onAuthStateChange);
                            HostEnv.redirectToLogin.connect(onRedirect);
                        }
                        connected = true;
                    },
                    signInReady: function () { HostEnv.signInReady(); },
                    handleEvent: function (event) { HostEvtHandler.handleEvent(event); }
                };
            }];
    });
