// Makes contacts from the roster's entries and from K7 destinations; an entry that does not have
// the roster's shape makes none.
angular.module('hv.Main.Contacts').factory('ContactsFactory', ['$log', 'Contact', 'HostEnv', 'AccountAddress',
    function ($log, Contact, HostEnv, AccountAddress) {
        function isString(value) { return typeof value === 'string'; }
        function isBoolean(value) { return typeof value === 'boolean'; }

        function isRosterEntry(map) {
            return angular.isObject(map) && isString(map.rosterNickName) && angular.isArray(map.groups) &&
                isString(map.objectName) && isBoolean(map.online) && isBoolean(map.requestsSubscription) &&
                isBoolean(map.subscriptionTo) && isBoolean(map.subscriptionFrom);
        }

        // Someone who wrote first and is not on the roster: the engine keeps her in the list (group
        // "Unknown", no subscription either way, none asked), yet she is no contact held.
        function isKnownOnlyLocally(map) {
            return map.groups.length === 1 && map.groups[0] === 'Unknown' && !map.subscriptionTo &&
                !map.subscriptionFrom && !map.requestsSubscription;
        }

        // The service account's Jabber ID in lower case; empty when the shell names none.
        function serviceAccount() {
            var email = HostEnv.getKelboxUserEmail();
            return email ? AccountAddress.emailToAccount(email).toLowerCase() : '\u0000';
        }

        var factory = {
            create: function (account, map) {
                if (!isString(account) || !isRosterEntry(map)) {
                    $log.warn('Creating user from data failed');
                    return null;
                }
                var contact = new Contact(map.rosterNickName, account, map.online === true);
                if (isKnownOnlyLocally(map))
                    contact.localOnly = true;
                return contact;
            },

            // A K7 destination's record ({name, account, online, destination}) as a contact.
            fromRecord: function (record) {
                return record instanceof Contact ? record :
                    new Contact(record.name, record.account, record.online, record.destination);
            },

            // The media-library service account is in the roster but never a contact to show.
            isServiceAccount: function (account) {
                return String(account).toLowerCase() === serviceAccount();
            },

            // Contacts of a roster map (account -> entry) in key order, the service account left out.
            createAll: function (entries) {
                var contacts = [];
                var service = serviceAccount();
                Object.keys(entries || {}).sort().forEach(function (account) {
                    if (account === '_' || account.toLowerCase() === service)
                        return;
                    var contact = factory.create(account, entries[account]);
                    if (contact)
                        contacts.push(contact);
                });
                return contacts;
            }
        };
        return factory;
    }]);
