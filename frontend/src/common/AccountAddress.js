// The one mapping between a person's e-mail address and the messaging account that names it: the
// address, with every character a Jabber ID's user part cannot hold escaped, is the user part;
// the messaging domain follows. The engine escapes and reads accounts the same way.
angular.module('hv.Common')
    .factory('AccountAddress', ['APP_CONFIG', function (APP_CONFIG) {
        var ESCAPES = {
            ' ': '\\20', '"': '\\22', '&': '\\26', '\'': '\\27', '/': '\\2f',
            ':': '\\3a', '<': '\\3c', '>': '\\3e', '@': '\\40', '\\': '\\5c'
        };
        var UNESCAPES = {};
        Object.keys(ESCAPES).forEach(function (character) { UNESCAPES[ESCAPES[character].slice(1)] = character; });
        var suffix = String(APP_CONFIG.JID_SUFFIX);

        // One pass each way, so that an escaped backslash followed by hex digits ("\5c40") comes
        // back as a backslash and the digits, never as the character they spell.
        function escapeUser(text) {
            return String(text).replace(/[ "&'\/:<>@\\]/g, function (character) { return ESCAPES[character]; });
        }
        function unescapeUser(text) {
            return String(text).replace(/\\(20|22|26|27|2f|3a|3c|3e|40|5c)/gi, function (escape, hex) {
                return UNESCAPES[hex.toLowerCase()];
            });
        }

        return {
            escapeUser: escapeUser,
            unescapeUser: unescapeUser,
            emailToAccount: function (email) { return escapeUser(email) + suffix; },
            // An account of the messaging domain as its address; any other text only unescaped.
            accountToEmail: function (account) {
                account = String(account);
                var end = account.length - suffix.length;
                if (end >= 0 && account.substring(end).toLowerCase() === suffix.toLowerCase())
                    account = account.substring(0, end);
                return unescapeUser(account);
            },
            // The user part of an account of any domain, unescaped; empty without one.
            userOf: function (account) {
                account = String(account || '');
                var at = account.lastIndexOf('@');
                return at > 0 ? unescapeUser(account.substring(0, at)) : '';
            }
        };
    }]);
