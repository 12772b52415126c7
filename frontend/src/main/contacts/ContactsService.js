// The directory look-up, adding and inviting people, the refusal of the user's own address, and
// the mark that the list must be read again. The add form and the send view's "Add contact and
// send" share them, so that both add a person the same way.
angular.module('hv.Main.Contacts').factory('ContactsService', ['$http', '$q', '$timeout', '$rootScope',
    'UtilsService', 'APP_CONFIG', 'HostEnv',
    function ($http, $q, $timeout, $rootScope, UtilsService, APP_CONFIG, HostEnv) {
        function firstValue(map) {
            var keys = Object.keys(map || {}).filter(function (key) { return key !== '_'; });
            return keys.length ? map[keys[0]] : null;
        }

        // A search replaced by one of another caller is asked again, this many times at most.
        var SEARCH_ATTEMPTS = 3;
        // The request layer's limit: a look-up is decided within it from when it was asked,
        // however long it waited for its turn.
        var NO_ANSWER = UtilsService.noAnswer();
        var lastLookUp = $q.when();

        function noAnswer() { return { status: NO_ANSWER.status, data: { _error: { message: NO_ANSWER.message } } }; }

        // The directory's list of users for the address; a search that was replaced is not an answer.
        function search(email, attemptsLeft) {
            // The directory matches user names in their plain form, so the address goes as typed.
            var query = encodeURIComponent(email);
            return $http.get('users?Username=1&search=' + query + '&depth=1').then(function (response) {
                var data = response.data || {};
                if (!data._superseded)
                    return data.users || {};
                if (attemptsLeft > 1)
                    return search(email, attemptsLeft - 1);
                return $q.reject({ status: 0, data: { _error: { message: 'The directory did not answer. Please try again.' } } });
            });
        }

        // The profile of a user the directory lists under the address, else null.
        function lookUp(email) {
            return search(email, SEARCH_ATTEMPTS).then(function (users) {
                var jid = UtilsService.emailToAccount(email);
                var listed = Object.keys(users).some(function (key) {
                    return key.toLowerCase() === jid.toLowerCase() ||
                        key.toLowerCase() === (email + APP_CONFIG.JID_SUFFIX).toLowerCase();
                });
                if (!listed)
                    return null;
                return $http.get('users/' + jid + '?depth=0').then(function (profile) {
                    return firstValue(profile.data);
                });
            });
        }

        function reasonOfFailure(failure) {
            var error = ((failure || {}).data || {})._error || {};
            return error.message || 'Please try again.';
        }

        // Why the middle tier did not add or invite: its status, or the engine's own words when the
        // request never reached it.
        function reasonOfStatus(status, error) {
            if (!status)
                return error ? String(error).replace(/\.?$/, '.') : 'The service could not be reached. Please try again later.';
            return 'The service refused the request (' + status + '). Please try again later.';
        }

        // Adds or invites through the middle tier; only a 2xx answer is done. Without an answer the
        // service may or may not have done it: such a failure is marked unknown.
        function usersRequest(method, emails, what) {
            var deferred = $q.defer();
            if (!emails.length) {
                deferred.resolve();
                return deferred.promise;
            }
            HostEnv[method](emails, function (status, error) {
                UtilsService.safeApply($rootScope, function () {
                    if (status >= 200 && status < 300)
                        deferred.resolve();
                    else
                        deferred.reject({ emails: emails, what: what, reason: reasonOfStatus(status, error),
                                          unknown: UtilsService.isUnansweredServiceRequest(status, error) });
                });
            });
            return deferred.promise;
        }

        // The messaging server's roster too: the contact appears and asks the person's consent.
        // Each address on its own, so that one refusal names just its address.
        function subscribe(emails) {
            var refused = [];
            return $q.all(emails.map(function (email) {
                var body = { contacts: {} };
                body.contacts['contacts/' + email] = { contactId: UtilsService.emailToAccount(email) };
                return $http.post('contacts', body)['catch'](function (failure) {
                    refused.push({ emails: [email], what: 'added', reason: reasonOfFailure(failure),
                                   unknown: UtilsService.isNoAnswer(failure) });
                });
            })).then(function () { return refused; });
        }

        function joined(emails) { return emails.join(', '); }
        function surely(failure) { return !failure.unknown; }

        var service = {
            newContactedAdded: false,

            // The signed-in user's address (lower case), which is nobody's contact.
            isOwnAddress: function (email) {
                var own = UtilsService.accountToEmail(HostEnv.getLoggedInUserAccount() || '').toLowerCase();
                return !!own && String(email || '').trim().toLowerCase() === own;
            },
            refuseOwnAddress: function (email) {
                HostEnv.showMessageBox(':/images/frontend/hv-dialog-icon-contact-info.png',
                                       email + ' is the email registered to your account', '', ['Close'], '', false,
                                       angular.noop);
            },

            // Look-ups take turns: the engine runs one directory search at a time and answers the
            // one a newer search replaced without the directory's word, which must never read as
            // "nobody has this address". Each is decided within the request layer's limit from
            // when it was asked (failing as that layer's "no answer"); one that was decided while
            // it waited is never sent. When `until` resolves (its asker went away) the look-up
            // fails at once with { cancelled: true } and, when still waiting, is never sent.
            searchContactByEmail: function (email, until) {
                if (!UtilsService.validateEmail(email))
                    return $q.reject('Invalid email given');
                var decided = $q.defer();
                var settled = false;
                var deadline = $timeout(function () { settle(decided.reject, noAnswer()); }, NO_ANSWER.afterMs);
                function settle(outcome, value) {
                    if (settled)
                        return;
                    settled = true;
                    $timeout.cancel(deadline);
                    outcome(value);
                }
                if (until)
                    until.then(function () { settle(decided.reject, { cancelled: true }); });
                var turn = lastLookUp.then(function () {
                    if (settled)
                        return undefined;
                    return lookUp(email).then(function (profile) { settle(decided.resolve, profile); },
                                              function (failure) { settle(decided.reject, failure); });
                });
                lastLookUp = turn.then(angular.noop, angular.noop);
                return decided.promise;
            },
            failureText: reasonOfFailure,

            // Adds people of the service (the middle tier's roster, then the messaging server's) and
            // invites addresses nobody has. Never fails: resolves with what was not done, each
            // { emails, what: 'added' or 'invited', reason, unknown }; unknown when no answer came,
            // so that it may or may not have been done. The rest was done.
            addOrInvite: function (add, invite) {
                var refused = [];
                function keep(failure) { refused.push(failure); }
                var adding = usersRequest('addUsers', add, 'added').then(function () { return subscribe(add); })
                    .then(function (notSubscribed) { refused = refused.concat(notSubscribed || []); }, keep);
                var inviting = usersRequest('inviteUsers', invite, 'invited').then(angular.noop, keep);
                return $q.all([adding, inviting]).then(function () { return refused; });
            },
            // In words: which addresses were not added or invited and why, then those that may or
            // may not have been.
            describeRefusals: function (refused) {
                var texts = refused.filter(surely).map(function (failure) {
                    return joined(failure.emails) + ' could not be ' + failure.what + '. ' + failure.reason;
                });
                var unknown = refused.filter(function (failure) { return failure.unknown; }).map(function (failure) {
                    return joined(failure.emails) + (failure.emails.length > 1 ? ' were ' : ' was ') + failure.what;
                });
                if (unknown.length)
                    texts.push('No answer came in time, so it is not known whether ' + unknown.join(' and whether ') + '.');
                return texts.join(' ');
            },
            // The addresses surely not added or invited.
            refusedAddresses: function (refused) {
                return refused.filter(surely).reduce(function (all, failure) { return all.concat(failure.emails); }, []);
            },
            // The addresses to offer for another try: those surely not done, and adds that may have
            // been (the roster holds a person once however often she is added), but no invitation
            // that may have gone, which a second one would repeat.
            addressesToTryAgain: function (refused) {
                return refused.filter(function (failure) { return surely(failure) || failure.what === 'added'; })
                    .reduce(function (all, failure) { return all.concat(failure.emails); }, []);
            }
        };
        return service;
    }]);
