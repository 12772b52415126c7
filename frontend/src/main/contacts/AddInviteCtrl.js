// Adds people found in the directory to the roster and invites by e-mail those the directory
// answered it has no user for.
angular.module('hv.Main.Contacts').controller('AddInviteCtrl', ['$scope', '$q', '$timeout', '$document', '$location', '$http',
    'ContactsService', 'ContactsCacheService', 'ContactsRepository', 'HostEnv', 'UtilsService',
    function ($scope, $q, $timeout, $document, $location, $http, ContactsService, ContactsCacheService, ContactsRepository,
              HostEnv, UtilsService) {
        var INFO_ICON = ':/images/frontend/hv-dialog-icon-contact-info.png';
        var DONE_MS = 1000;
        var FOUND = 'found';
        var NO_SUCH_USER = 'no such user';
        var lookups = {};

        $scope.form = { tags: ContactsCacheService.getEntries() };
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

        // Rejected when the look-up failed (no answer, no link, an error), with the failure and
        // whether the user was told already. A failed tag stays unknown: it is never invited.
        function lookUp(email) {
            if (lookups[email])
                return lookups[email];
            $scope.pending += 1;
            lookups[email] = ContactsService.searchContactByEmail(email).then(function (profile) {
                if ($scope.form.tags.indexOf(email) < 0)
                    return;
                if (!profile)
                    return ContactsCacheService.setNoSuchUser(email);
                var name = displayName(profile, email);
                ContactsCacheService.setResolved(email, name);
                if ($scope.input.api)
                    $scope.input.api.setName(email, name);
            }, function (failure) {
                return $q.reject({ failure: failure, told: UtilsService.reportNoAnswer(failure) });
            })['finally'](function () {
                $scope.pending -= 1;
                delete lookups[email];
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

        $scope.tagAdded = function (email) {
            ContactsCacheService.setEntries($scope.form.tags);
            if (email.indexOf('@') >= 0)
                lookUp(email.toLowerCase());
        };
        $scope.tagRemoved = function (email) {
            ContactsCacheService.setEntries($scope.form.tags);
            ContactsCacheService.forget(email);
        };

        // Only a tag the directory has no user for is invited; one it gave no answer for is
        // neither added nor invited.
        function sortTags(tags) {
            var known = [], add = [], invite = [], unknown = [];
            var contacts = {};
            ContactsRepository.getAllSync().forEach(function (contact) { contacts[contact.getAccount().toLowerCase()] = contact; });
            tags.forEach(function (email) {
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

        function request(method, emails) {
            var deferred = $q.defer();
            if (!emails.length)
                deferred.resolve();
            else
                HostEnv[method](emails, function (status) { deferred.resolve(status); });
            return deferred.promise;
        }

        // The messaging server's roster too: the contact appears and asks the person's consent.
        function subscribe(emails) {
            return $q.all(emails.map(function (email) {
                var body = { contacts: {} };
                body.contacts['contacts/' + email] = { contactId: UtilsService.emailToAccount(email) };
                return $http.post('contacts', body);
            }));
        }

        // The request layer's own message when it gave up waiting, else the refusal's.
        function reportFailure(failure) {
            if (UtilsService.reportNoAnswer(failure))
                return;
            var error = ((failure || {}).data || {})._error || {};
            UtilsService.showSimpleOkMessage(error.message || 'The contact could not be added. Please try again.');
        }

        // Busy (the spinner) until the messaging server's roster has answered as well; when it
        // did not, the form says why and keeps the tags for another try. Tags whose look-up
        // failed stay in the form, which then stays open.
        function send(sorted) {
            var kept = sorted.unknown;
            $scope.busy = true;
            $q.all([subscribe(sorted.add), request('addUsers', sorted.add), request('inviteUsers', sorted.invite)]).then(function () {
                $scope.form.tags = kept.slice();
                ContactsCacheService.reset();
                ContactsCacheService.setEntries(kept);
                if ($scope.input.api) {
                    $scope.input.api.clear();
                    kept.forEach(function (email) { $scope.input.api.addTag(email); });
                }
                $timeout(function () {
                    $scope.busy = false;
                    ContactsService.newContactedAdded = true;
                    // A user who went elsewhere meanwhile stays there.
                    if (!left && !kept.length)
                        $location.path('/contacts/list');
                }, DONE_MS);
            }, function (failure) {
                $scope.busy = false;
                reportFailure(failure);
            });
        }

        // Says which tags could not be looked up, then goes on; a look-up that got no answer has
        // said so with its own message already.
        function tellNotLookedUp(unknown, failures, then) {
            var untold = unknown.filter(function (email) { return failures[email] && !failures[email].told; });
            if (!untold.length)
                return then();
            var error = ((failures[untold[0]].failure || {}).data || {})._error || {};
            HostEnv.showMessageBox('', untold.join(', ') + ' could not be looked up, so it was neither added nor invited. ' +
                (error.message || 'Please try again.'), '', ['Ok'], '', false, function () {
                    UtilsService.safeApply($scope, then);
                });
        }

        function proceed(failures) {
            var tags = $scope.form.tags;
            if (!tags.length)
                return UtilsService.showSimpleOkMessage('Please add at least one recipient.');
            var own = ownTag();
            if (own)
                return ContactsService.refuseOwnAddress(own);
            var sorted = sortTags(tags);
            tellNotLookedUp(sorted.unknown, failures, function () { addOrInvite(sorted); });
        }

        function addOrInvite(sorted) {
            if (!sorted.known.length && !sorted.add.length && !sorted.invite.length)
                return;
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
            var typed = $scope.input.api ? $scope.input.api.typedText().toLowerCase() : '';
            if (typed) {
                if (!UtilsService.validateEmail(typed))
                    return UtilsService.showSimpleOkMessage('Please enter a valid email address.');
                if (ContactsService.isOwnAddress(typed))
                    return ContactsService.refuseOwnAddress(typed);
                $scope.input.api.clearTyped();
                $scope.input.api.addTag(typed);
                $scope.form.tags = $scope.form.tags.indexOf(typed) < 0 ? $scope.form.tags.concat([typed]) : $scope.form.tags;
                ContactsCacheService.setEntries($scope.form.tags);
            }
            // The own address is refused at once, without waiting for any look-up.
            var own = ownTag();
            if (own)
                return ContactsService.refuseOwnAddress(own);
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
        var left = false;
        $scope.$on('$destroy', function () {
            left = true;
            $document.off('keydown', onKey);
        });

        // Tags kept from an earlier visit show their names again.
        $timeout(function () {
            var names = ContactsCacheService.getResolved();
            Object.keys(names).forEach(function (email) {
                if ($scope.input.api)
                    $scope.input.api.setName(email, names[email]);
            });
        });
    }]);
