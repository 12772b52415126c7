// Adds people found in the directory to the roster and invites by e-mail those the directory
// answered it has no user for.
angular.module('hv.Main.Contacts').controller('AddInviteCtrl', ['$scope', '$q', '$timeout', '$document', '$location',
    'ContactsService', 'ContactsCacheService', 'ContactsRepository', 'HostEnv', 'UtilsService', 'AddressList',
    function ($scope, $q, $timeout, $document, $location, ContactsService, ContactsCacheService, ContactsRepository,
              HostEnv, UtilsService, AddressList) {
        var INFO_ICON = ':/images/frontend/hv-dialog-icon-contact-info.png';
        var DONE_MS = 1000;
        var FOUND = 'found';
        var NO_SUCH_USER = 'no such user';
        var lookups = {};
        // Resolved when the user leaves the form, or signs out (before the sign-in view replaces it,
        // and before the shell ends the adds still out): its look-ups still waiting are not sent,
        // and what was still out ends without a word.
        var leaving = $q.defer();
        var left = false;
        function leave() {
            left = true;
            leaving.resolve();
        }
        // An Add/Invite waits for look-ups: it tells their failures itself. The form is busy from
        // the click on, so that a second click or Enter starts no second action meanwhile.
        var clickWaiting = false;
        // Look-ups that got no answer and were not told yet, told in one message once none is out.
        var untoldNoAnswers = [];

        $scope.form = { tags: AddressList.unique(ContactsCacheService.getEntries()) };
        var remembered = $scope.form.tags.slice();
        $scope.input = {};
        $scope.busy = false;
        $scope.pending = 0;

        // The own address among the tags, or none.
        function ownTag() {
            return $scope.form.tags.filter(function (email) { return ContactsService.isOwnAddress(email); })[0];
        }

        function displayName(profile, email) {
            var name = ((profile.firstName || '') + ' ' + (profile.lastName || '')).trim();
            return name || email;
        }

        // What the directory answered for a tag: FOUND, NO_SUCH_USER, or nothing (not looked up
        // yet, or its look-up failed).
        function outcome(email) {
            if (ContactsCacheService.getResolvedName(email) !== undefined)
                return FOUND;
            return ContactsCacheService.isNoSuchUser(email) ? NO_SUCH_USER : undefined;
        }

        function plural(emails, one, many) { return emails.join(', ') + (emails.length > 1 ? many : one); }

        // Look-ups that got no answer while nobody clicked: one message for all of them.
        function tellNoAnswers() {
            if ($scope.pending > 0 || clickWaiting || left || !untoldNoAnswers.length)
                return;
            var failed = untoldNoAnswers.filter(function (entry) { return $scope.form.tags.indexOf(entry.email) >= 0; });
            untoldNoAnswers = [];
            failed.forEach(function (entry) { entry.told = true; });
            if (!failed.length)
                return;
            HostEnv.showMessageBox('', plural(failed.map(function (entry) { return entry.email; }), ' could not be looked up. ',
                                              ' could not be looked up. ') + UtilsService.noAnswer().message,
                                   '', ['Ok'], '', false, angular.noop);
        }

        // Rejected when the look-up failed (no answer, no link, an error), with the failure and
        // whether the user was told already. A failed tag stays unknown: it is never invited.
        function lookUp(email) {
            if (lookups[email])
                return lookups[email];
            $scope.pending += 1;
            lookups[email] = ContactsService.searchContactByEmail(email, leaving.promise).then(function (profile) {
                if ($scope.form.tags.indexOf(email) < 0)
                    return;
                if (!profile)
                    return ContactsCacheService.setNoSuchUser(email);
                var name = displayName(profile, email);
                ContactsCacheService.setResolved(email, name);
                if ($scope.input.api)
                    $scope.input.api.setName(email, name);
            }, function (failure) {
                var failed = { email: email, failure: failure, told: !!(failure && failure.cancelled) };
                if (!failed.told && UtilsService.isNoAnswer(failure))
                    untoldNoAnswers.push(failed);
                return $q.reject(failed);
            })['finally'](function () {
                $scope.pending -= 1;
                delete lookups[email];
                tellNoAnswers();
            });
            return lookups[email];
        }

        // Every tag the directory has not answered for is looked up (again); resolves with the
        // failures by tag once all look-ups ended.
        function lookUpUnknown(tags) {
            var failures = {};
            return $q.all(tags.filter(function (email) { return !outcome(email); }).map(function (email) {
                return lookUp(email)['catch'](function (failed) { failures[email] = failed; });
            })).then(function () { return failures; });
        }

        // What is remembered is always what the box shows: the box hands over its tags with the
        // change, before the binding to form.tags has followed.
        function remember(tags) {
            if (tags)
                $scope.form.tags = AddressList.unique(tags);
            ContactsCacheService.setEntries($scope.form.tags);
        }
        $scope.$watchCollection('form.tags', function () { remember(); });

        $scope.tagAdded = function (email, tags) {
            remember(tags);
            if (email.indexOf('@') >= 0)
                lookUp(email.toLowerCase());
        };
        $scope.tagRemoved = function (email, tags) {
            remember(tags);
            ContactsCacheService.forget(email);
        };

        // Only a tag the directory has no user for is invited; one it gave no answer for is
        // neither added nor invited.
        function sortTags(tags) {
            var known = [], add = [], invite = [], unknown = [];
            var contacts = {};
            // Only the roster's contacts are held: one who merely wrote first is added like anybody new.
            ContactsRepository.getAllSync().forEach(function (contact) {
                if (!contact.isKnownOnlyLocally())
                    contacts[contact.getAccount().toLowerCase()] = contact;
            });
            AddressList.unique(tags).forEach(function (email) {
                var name = ContactsCacheService.getResolvedName(email);
                var answer = outcome(email);
                if (answer === NO_SUCH_USER)
                    invite.push(email);
                else if (answer !== FOUND)
                    unknown.push(email);
                else if (contacts[UtilsService.emailToAccount(email).toLowerCase()])
                    known.push(name && name !== email ? name + ' (' + email + ')' : email);
                else
                    add.push(email);
            });
            return { known: known, add: add, invite: invite, unknown: unknown };
        }

        // Busy (the spinner, the tag box locked) until the middle tier and the messaging server's
        // roster have both answered. Only what they accepted leaves the form: a refused address
        // stays as a tag and the form says which and why, as it does for tags whose look-up
        // failed; one that got no answer stays only when trying again cannot do it twice. The
        // answer leaves in the form just that, so nothing may be typed in meanwhile.
        function send(sorted) {
            $scope.busy = true;
            ContactsService.addOrInvite(sorted.add, sorted.invite).then(function (refused) {
                var notDone = ContactsService.refusedAddresses(refused);
                var kept = AddressList.unique(sorted.unknown.concat(ContactsService.addressesToTryAgain(refused)));
                var names = ContactsCacheService.getResolved();
                var nobody = kept.filter(ContactsCacheService.isNoSuchUser);
                var done = sorted.add.length + sorted.invite.length > notDone.length;
                $scope.form.tags = kept.slice();
                // What the directory answered for the tags that stay holds for the next try.
                ContactsCacheService.reset();
                kept.forEach(function (email) {
                    if (names.hasOwnProperty(email))
                        ContactsCacheService.setResolved(email, names[email]);
                });
                nobody.forEach(ContactsCacheService.setNoSuchUser);
                ContactsCacheService.setEntries(kept);
                if ($scope.input.api) {
                    $scope.input.api.clear();
                    kept.forEach(function (email) { $scope.input.api.addTag(email); });
                }
                if (refused.length) {
                    $scope.busy = false;
                    if (done)
                        ContactsService.newContactedAdded = true;
                    if (!left)
                        UtilsService.showSimpleOkMessage(ContactsService.describeRefusals(refused));
                    return;
                }
                $timeout(function () {
                    $scope.busy = false;
                    ContactsService.newContactedAdded = true;
                    // A user who went elsewhere meanwhile stays there.
                    if (!left && !kept.length)
                        $location.path('/contacts/list');
                }, DONE_MS);
            });
        }

        // Says in one message which tags could not be looked up and why, then goes on; a look-up
        // told already (its no answer while nobody clicked) is not told again.
        function tellNotLookedUp(unknown, failures, then) {
            var byReason = {}, reasons = [];
            unknown.forEach(function (email) {
                if (!failures[email] || failures[email].told)
                    return;
                failures[email].told = true;
                var reason = ContactsService.failureText(failures[email].failure);
                if (!byReason[reason]) {
                    byReason[reason] = [];
                    reasons.push(reason);
                }
                byReason[reason].push(email);
            });
            if (!reasons.length)
                return then();
            HostEnv.showMessageBox('', reasons.map(function (reason) {
                return plural(byReason[reason], ' could not be looked up, so it was neither added nor invited. ',
                              ' could not be looked up, so they were neither added nor invited. ') + reason;
            }).join(' '), '', ['Ok'], '', false, function () {
                UtilsService.safeApply($scope, then);
            });
        }

        function proceed(failures) {
            clickWaiting = false;
            if (left)
                return;
            untoldNoAnswers = [];
            var tags = $scope.form.tags;
            if (!tags.length) {
                $scope.busy = false;
                return UtilsService.showSimpleOkMessage('Please add at least one recipient.');
            }
            var own = ownTag();
            if (own) {
                $scope.busy = false;
                return ContactsService.refuseOwnAddress(own);
            }
            var sorted = sortTags(tags);
            tellNotLookedUp(sorted.unknown, failures, function () { addOrInvite(sorted); });
        }

        function addOrInvite(sorted) {
            if (!sorted.known.length && !sorted.add.length && !sorted.invite.length) {
                $scope.busy = false;
                return;
            }
            if (!sorted.known.length)
                return send(sorted);
            HostEnv.showMessageBox(INFO_ICON, 'The following contacts already appear in your address book: ' +
                sorted.known.join(','), '', ['Ok'], '', false, function () {
                    UtilsService.safeApply($scope, function () { send(sorted); });
                });
        }

        $scope.addInvite = function () {
            if ($scope.busy)
                return;
            // What is still typed may hold several addresses, as pasted.
            var typed = AddressList.all($scope.input.api ? $scope.input.api.typedText().toLowerCase() : '');
            if (typed.length) {
                if (!typed.every(UtilsService.validateEmail))
                    return UtilsService.showSimpleOkMessage('Please enter a valid email address.');
                var ownTyped = typed.filter(ContactsService.isOwnAddress)[0];
                if (ownTyped)
                    return ContactsService.refuseOwnAddress(ownTyped);
                $scope.input.api.clearTyped();
                typed.forEach(function (email) { $scope.input.api.addTag(email); });
                remember($scope.form.tags.concat(typed));
            }
            // The own address is refused at once, without waiting for any look-up.
            var own = ownTag();
            if (own)
                return ContactsService.refuseOwnAddress(own);
            $scope.busy = true;
            clickWaiting = true;
            lookUpUnknown($scope.form.tags).then(proceed);
        };

        $scope.back = function () { $location.path('/contacts/list'); };

        function onKey(event) {
            if (event.keyCode !== 13)
                return;
            event.preventDefault();
            UtilsService.safeApply($scope, $scope.addInvite);
        }
        $document.on('keydown', onKey);
        // The form's look-ups end quietly with it; its tags stay remembered.
        $scope.$on('auth/signingOut', leave);
        $scope.$on('$destroy', function () {
            leave();
            $document.off('keydown', onKey);
        });

        // Tags kept from an earlier visit show their names again; those the directory has not
        // answered for are looked up again.
        $timeout(function () {
            var names = ContactsCacheService.getResolved();
            Object.keys(names).forEach(function (email) {
                if ($scope.input.api)
                    $scope.input.api.setName(email, names[email]);
            });
            if (left)
                return;
            remembered.forEach(function (email) {
                if ($scope.form.tags.indexOf(email) >= 0 && email.indexOf('@') >= 0 && !outcome(email))
                    lookUp(email)['catch'](angular.noop);
            });
        });
    }]);
