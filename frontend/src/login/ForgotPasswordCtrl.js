// "Forgot Password": sends the reset e-mail and tells the user what happens next.
angular.module('hv.Login')
    .controller('ForgotPasswordCtrl', ['$scope', '$timeout', 'HostEnv', 'LoggedInUserService', 'UtilsService',
        function ($scope, $timeout, HostEnv, LoggedInUserService, UtilsService) {
            $scope.reset = { email: '', submitted: false, notFound: false, failed: false };

            $scope.emailMissing = function () { return $scope.reset.submitted && !$scope.reset.email; };
            $scope.emailInvalid = function () {
                return $scope.reset.submitted && !!$scope.reset.email && !UtilsService.validateEmail($scope.reset.email);
            };
            $scope.$watch('reset.email', function (now, before) {
                if (now !== before)
                    $scope.reset.notFound = $scope.reset.failed = false;
            });

            function done(answer) {
                var external = answer && answer.passwordResetUrl;
                var title = external ? 'Account externally managed' : 'New password sent';
                // Message boxes show plain text: the address is written out, not a link.
                var text = external
                    ? 'Your account is externally managed, please follow this link to reset your password: ' +
                      answer.passwordResetUrl
                    : 'Reset your password by clicking an appropriate button in email received. ' +
                      'You can change this password in your account settings.';
                HostEnv.showMessageBox(':/images/frontend/hv-dialog-icon-security.png', title, text, ['Close'], '', false,
                    function () {
                        $timeout(function () {
                            $scope.reset.email = '';
                            $scope.reset.submitted = false;
                            $scope.view.section = 'signIn';
                        }, 150);
                    });
            }
            $scope.submit = function () {
                $scope.reset.submitted = true;
                $scope.reset.notFound = $scope.reset.failed = false;
                if (!$scope.reset.email || !UtilsService.validateEmail($scope.reset.email))
                    return;
                LoggedInUserService.resetPassword($scope.reset.email).then(done, function (error) {
                    if (error && error.status === 404)
                        $scope.reset.notFound = true;
                    else
                        $scope.reset.failed = true;
                });
            };
        }]);
