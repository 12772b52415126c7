// The account tab: the profile fields saved as the user types, the avatar, and the password
// change, whose current password only the native side compares.
angular.module('hv.Main.Settings').controller('SettingsAccountCtrl', ['$scope', '$timeout', '$q', 'SettingsTabsService',
    'SettingsAccountService', 'LoggedInUserService', 'CountryListService', 'HostEnv', 'AuthSourcesListService',
    'PasswordCheckService', 'UtilsService',
    function ($scope, $timeout, $q, SettingsTabsService, SettingsAccountService, LoggedInUserService, CountryListService,
              HostEnv, AuthSourcesListService, PasswordCheckService, UtilsService) {
        var SAVE_AFTER_TYPING_MS = 1500, SAVE_SOON_MS = 50, SPINNER_MS = 100;
        SettingsTabsService.announce('account');

        var lastUser = null, timer = null, spinnerTimer = null, saveAgain = false;
        $scope.model = SettingsAccountService.toModel(null);
        $scope.saving = false;
        // Not "spinner": the spinner directive keeps its own object under that name in its scope,
        // where ng-show on the same element would read it and always show.
        $scope.saveSpinner = false;
        // A field is marked invalid once edited, or once a save was tried with it.
        $scope.saveTried = false;
        $scope.countries = CountryListService.getCountries() || [];
        // What the select offers: the list, and the user's stored country when the list lacks it
        // (never loaded, or without that code), so that the form shows it and a save keeps it.
        $scope.countryChoices = [];
        $scope.countriesFailed = false;
        function offerCountries() {
            var code = $scope.model.country;
            var listed = !code || $scope.countries.some(function (country) { return country.value === code; });
            $scope.countryChoices = listed ? $scope.countries : $scope.countries.concat([{ value: code, description: code }]);
        }
        $scope.$watch('model.country', offerCountries);
        $scope.isResetPasswordEnabled = AuthSourcesListService.isResetPasswordEnabled;
        $scope.profile = { loaded: false, passwordResetUrl: null };

        function take(user) {
            var known = SettingsAccountService.toModel(lastUser);
            lastUser = angular.copy(user);
            var model = SettingsAccountService.toModel(user);
            // A field the user edited away from the profile last known is not saved yet: being
            // typed, its save waiting or failed, or refused by the form. The profile taken leaves
            // it as the user typed it; a saved edit is the profile last known, so it takes the new.
            angular.forEach(model, function (value, name) {
                var field = $scope.accountForm && $scope.accountForm[name];
                if (field && field.$dirty && $scope.model[name] !== known[name])
                    model[name] = $scope.model[name];
            });
            $scope.model = model;
        }

        // What a save sends: the model with every field the form refuses at its stored value. The
        // profile is stored as given, whatever its names, so the valid fields are saved on their own.
        function savable() {
            var stored = SettingsAccountService.toModel(lastUser), model = angular.copy($scope.model);
            angular.forEach(model, function (value, name) {
                var field = $scope.accountForm && $scope.accountForm[name];
                if (field && field.$invalid)
                    model[name] = stored[name];
            });
            return model;
        }

        function changed() {
            return lastUser && !angular.equals(SettingsAccountService.toModel(lastUser), savable());
        }

        // One save runs at a time while the form stays open to the user: disabling it would take
        // the focus from the field she moved to, and her keys with it. A save asked for while one
        // runs follows it, after a success or a failure alike, so no edit is left unsaved.
        function save() {
            $timeout.cancel(timer);
            timer = null;
            if ($scope.saving) {
                saveAgain = true;
                return $q.when();
            }
            if (!changed())
                return $q.when();
            if ($scope.accountForm && $scope.accountForm.$invalid)
                $scope.saveTried = true;
            $scope.saving = true;
            spinnerTimer = $timeout(function () { $scope.saveSpinner = true; }, SPINNER_MS);
            var deferred = $q.defer();
            LoggedInUserService.updateUser(SettingsAccountService.toUser(lastUser, savable()), deferred);
            return deferred.promise.then(function (user) {
                lastUser = angular.copy(user);
            }, angular.noop)['finally'](function () {
                // A failed save keeps the model; the next change tries again.
                $timeout.cancel(spinnerTimer);
                $scope.saving = false;
                $scope.saveSpinner = false;
                if (saveAgain) {
                    saveAgain = false;
                    save();
                }
            });
        }

        function schedule(delay) {
            $timeout.cancel(timer);
            timer = $timeout(save, delay);
        }

        $scope.$watch('model', function () {
            if (changed())
                schedule(SAVE_AFTER_TYPING_MS);
        }, true);
        $scope.saveSoon = function () { schedule(SAVE_SOON_MS); };
        $scope.$on('$destroy', function () { save(); });
        $scope.$on('loggedInUser/update', function (event, user) {
            if (!$scope.saving && user)
                take(user);
        });

        // Avatar.
        $scope.newPicture = function () {
            HostEnv.chooseAvatar().then(function (dataUrl) {
                if (!dataUrl)
                    return;
                HostEnv.setAvatar(dataUrl);
                saveProfile();
            });
        };
        $scope.clearPicture = function () {
            HostEnv.clearAvatar();
            saveProfile();
        };
        // The avatar reaches the server with the next save of the profile.
        function saveProfile() {
            var deferred = $q.defer();
            LoggedInUserService.updateUser(SettingsAccountService.toUser(lastUser, savable()), deferred);
            deferred.promise.then(function (user) { lastUser = angular.copy(user); }, angular.noop);
        }

        // Password.
        $scope.password = { open: false, current: '', next: '', confirm: '', submitted: false, tried: false,
                            incorrect: false, mismatch: false, same: false, error: '', working: false };
        // What is known after a change that failed: the service's refusal with its reason, or no
        // answer, after which the service may or may not have changed it.
        function passwordFailureText(failure, unanswered) {
            if (unanswered)
                return 'No answer came in time, so it is not known whether your password was changed. ' +
                    'If signing in with the new password is refused, use the previous one.';
            if (failure.status >= 400 && failure.status < 500 && failure.message)
                return 'Your password was not changed. ' + String(failure.message).replace(/\.?$/, '.');
            return 'Error happened, please try again later';
        }
        function validate() {
            var p = $scope.password;
            p.mismatch = !!p.next && !!p.confirm && p.next !== p.confirm;
            p.same = !!p.current && p.current === p.next && p.next === p.confirm;
            if (!p.current)
                p.incorrect = false;
            var check = p.current;
            return PasswordCheckService.matches(check).then(function (matches) {
                if (p.current === check)
                    p.incorrect = !!check && !matches;
                return matches;
            });
        }
        $scope.passwordEdited = function () {
            $scope.password.error = '';
            if ($scope.password.tried)
                validate();
        };
        $scope.openPasswordForm = function () { $scope.password.open = true; };
        $scope.cancelPassword = function () {
            angular.extend($scope.password, { open: false, current: '', next: '', confirm: '', submitted: false, tried: false,
                                              incorrect: false, mismatch: false, same: false, error: '' });
        };
        $scope.savePassword = function () {
            var p = $scope.password;
            p.submitted = true;
            p.tried = true;
            p.error = '';
            if (!p.current || !p.next || !p.confirm)
                return;
            validate().then(function (matches) {
                if (!matches || p.mismatch || p.same)
                    return;
                p.working = true;
                LoggedInUserService.changePassword(p.current, p.next).then(function () {
                    $scope.cancelPassword();
                }, function (failure) {
                    failure = failure || {};
                    var unanswered = UtilsService.isUnansweredServiceRequest(failure.status, failure.message);
                    p.error = passwordFailureText(failure, unanswered);
                    // After a change that went out and got no answer either password may be the
                    // current one: the form starts again rather than hold entries of a guess.
                    if (unanswered)
                        angular.extend(p, { current: '', next: '', confirm: '', submitted: false, tried: false,
                                            currentEdited: false, nextEdited: false, confirmEdited: false,
                                            incorrect: false, mismatch: false, same: false });
                })['finally'](function () { p.working = false; });
            });
        };
        $scope.openResetUrl = function () { HostEnv.browseUrl($scope.profile.passwordResetUrl); };

        LoggedInUserService.getUser().then(take);
        // A load without an answer leaves the list held before; with none, the tab says so.
        function listCountries(failed) {
            $scope.countries = CountryListService.getCountries() || [];
            $scope.countriesFailed = failed && !$scope.countries.length;
            offerCountries();
        }
        CountryListService.refresh().then(function () { listCountries(false); }, function () { listCountries(true); });
        LoggedInUserService.getUserProfile().then(function (answer) {
            var user = (answer && answer.user) || {};
            $scope.profile.loaded = true;
            $scope.profile.passwordResetUrl = user.passwordResetUrl || null;
        }, function () { $scope.profile.loaded = true; });
    }]);
