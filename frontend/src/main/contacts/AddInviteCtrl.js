// Adds people found in the directory to the roster and invites everybody else by e-mail.
angular.module('hv.Main.Contacts').controller('AddInviteCtrl', ['$scope', '$q', '$timeout', '$document', '$location', '$http',
    'ContactsService', 'ContactsCacheService', 'ContactsRepository', 'HostEnv', 'UtilsService',
    function ($scope, $q, $timeout, $document, $location, $http, ContactsService, ContactsCacheService, ContactsRepository,
              HostEnv, UtilsService) {
        var INFO_ICON = ':/images/frontend/hv-dialog-icon-contact-info.png';
        var DONE_MS = 1000;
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

        function lookUp(email) {
            if (lookups[email])
                return lookups[email];
            $scope.pending += 1;
            lookups[email] = ContactsService.searchContactByEmail(email).then(function (profile) {
                if (profile && $scope.form.tags.indexOf(email) >= 0) {
                    var name = displayName(profile, email);
                    ContactsCacheService.setResolved(email, name);
                    if ($scope.input.api)
                        $scope.input.api.setName(email, name);
                }
            }, function (failure) {
                UtilsService.reportNoAnswer(failure);
                return $q.reject(failure);
            })['finally'](function () {
                // A failed look-up leaves the tag as typed: it is invited.
                $scope.pending -= 1;
                delete lookups[email];
            });
            return lookups[email];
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

        function sortTags(tags) {
            var known = [], add = [], invite = [];
            var contacts = {};
            ContactsRepository.getAllSync().forEach(function (contact) { contacts[contact.getAccount().toLowerCase()] = contact; });
            tags.forEach(function (email) {
                var name = ContactsCacheService.getResolvedName(email);
                if (name === undefined)
                    invite.push(email);
                else if (contacts[UtilsService.emailToAccount(email).toLowerCase()])
                    known.push(name && name !== email ? name + ' (' + email + ')' : email);
                else
                    add.push(email);
            });
            return { known: known, add: add, invite: invite };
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
        // did not, the form says why and keeps the tags for another try.
        function send(sorted) {
            $scope.busy = true;
            $q.all([subscribe(sorted.add), request('addUsers', sorted.add), request('inviteUsers', sorted.invite)]).then(function () {
                $scope.form.tags = [];
                ContactsCacheService.reset();
                if ($scope.input.api)
                    $scope.input.api.clear();
                $timeout(function () {
                    $scope.busy = false;
                    ContactsService.newContactedAdded = true;
                    // A user who went elsewhere meanwhile stays there.
                    if (!left)
                        $location.path('/contacts/list');
                }, DONE_MS);
            }, function (failure) {
                $scope.busy = false;
                reportFailure(failure);
            });
        }

        function proceed() {
            var tags = $scope.form.tags;
            if (!tags.length)
                return UtilsService.showSimpleOkMessage('Please add at least one recipient.');
            var own = ownTag();
            if (own)
                return ContactsService.refuseOwnAddress(own);
            var sorted = sortTags(tags);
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
            if (typed)
                return lookUp(typed).then(proceed);
            $q.all(Object.keys(lookups).map(function (email) { return lookups[email]; })).then(proceed);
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
