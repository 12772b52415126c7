// The sign-in form. The shell signs in; the form hands over the credentials and shows a failure.
angular.module('hv.Login')
    .controller('SignInCtrl', ['$scope', '$timeout', 'HostEnv', 'AuthService', 'AuthSourcesListService',
        function ($scope, $timeout, HostEnv, AuthService, AuthSourcesListService) {
            $scope.form = { login: '', password: '', autoLogin: false };
            $scope.state = { submitted: false, error: '', signUpBusy: false };

            function shown(message) {
                return message === 'Authentication failed'
                    ? 'Incorrect login details. Please try again or activate SSO.' : (message || '');
            }
            $scope.state.error = shown(AuthService.getAuthFailErrorMessage());
            $scope.$on('auth/failed', function (event, message) { $scope.state.error = shown(message); });

            $scope.isMissing = function (field, value) {
                return !value && (($scope.signInForm && $scope.signInForm[field] && $scope.signInForm[field].$dirty)
                                  || $scope.state.submitted);
            };
            $scope.toggleSection = function () {
                if (AuthSourcesListService.isResetPasswordEnabled())
                    $scope.view.section = $scope.view.section === 'signIn' ? 'forgot' : 'signIn';
            };

            $scope.signIn = function () {
                $scope.state.submitted = true;
                if (!$scope.form.login || !$scope.form.password)
                    return;
                $scope.state.error = '';
                AuthService.login(String($scope.form.login).toLowerCase(), $scope.form.password, $scope.form.autoLogin)
                    .then(angular.noop, function (message) { $scope.state.error = shown(message); });
            };
            $scope.createAccount = function () {
                if ($scope.state.signUpBusy)
                    return;
                $scope.state.signUpBusy = true;
                HostEnv.openSignUpInWebBrowser();
                $timeout(function () { $scope.state.signUpBusy = false; }, 1500);
            };
            function browserSource() {
                var provider = HostEnv.getBrowserProvider();
                return AuthSourcesListService.getSources().filter(function (source) {
                    return source.shortId === provider;
                })[0];
            }
            $scope.hasBrowserSignIn = function () {
                var source = browserSource();
                return !!source && !!source.loginUrl;
            };
            $scope.signInWithBrowser = function () {
                var source = browserSource();
                if (source && source.loginUrl)
                    HostEnv.browseUrl(source.loginUrl);
            };
            $scope.openSelectedLoginUrl = function () {
                var source = $scope.auth && $scope.auth.selected;
                if (source && source.loginUrl)
                    HostEnv.browseUrl(source.loginUrl);
            };
        }]);
