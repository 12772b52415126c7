// The directory look-up of the add-or-invite form, the refusal of the user's own address, and the
// mark that the list must be read again.
angular.module('hv.Main.Contacts').factory('ContactsService', ['$http', '$q', 'UtilsService', 'APP_CONFIG', 'HostEnv',
    function ($http, $q, UtilsService, APP_CONFIG, HostEnv) {
        function firstValue(map) {
            var keys = Object.keys(map || {}).filter(function (key) { return key !== '_'; });
            return keys.length ? map[keys[0]] : null;
        }

        // A search replaced by one of another caller is asked again, this many times at most.
        var SEARCH_ATTEMPTS = 3;
        var lastLookUp = $q.when();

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
                var jid = email.replace('@', '\\40') + APP_CONFIG.JID_SUFFIX;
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
            // "nobody has this address".
            searchContactByEmail: function (email) {
                if (!UtilsService.validateEmail(email))
                    return $q.reject('Invalid email given');
                var mine = lastLookUp.then(function () { return lookUp(email); });
                lastLookUp = mine.then(angular.noop, angular.noop);
                return mine;
            }
        };
        return service;
    }]);
