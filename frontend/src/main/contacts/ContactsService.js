// The directory look-up of the add-or-invite form, the refusal of the user's own address, and the
// mark that the list must be read again.
angular.module('hv.Main.Contacts').factory('ContactsService', ['$http', '$q', 'UtilsService', 'APP_CONFIG', 'HostEnv',
    function ($http, $q, UtilsService, APP_CONFIG, HostEnv) {
        function firstValue(map) {
            var keys = Object.keys(map || {}).filter(function (key) { return key !== '_'; });
            return keys.length ? map[keys[0]] : null;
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

            searchContactByEmail: function (email) {
                if (!UtilsService.validateEmail(email))
                    return $q.reject('Invalid email given');
                // The directory matches user names in their plain form, so the address goes as typed.
                var query = encodeURIComponent(email);
                return $http.get('users?Username=1&search=' + query + '&depth=1').then(function (response) {
                    var users = (response.data || {}).users || {};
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
        };
        return service;
    }]);
