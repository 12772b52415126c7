// The contact list the views share: destinations and people, read from the engine on first use
// and kept current by pushes.
angular.module('hv.Main.Contacts').factory('ContactsRepository', ['$q', '$rootScope', 'ContactsDAO', 'ContactsService',
    function ($q, $rootScope, ContactsDAO, ContactsService) {
        var SHARE_MS = 1000;
        var contacts = [];
        var read = false;
        var lastCall = null, lastCallAt = 0;

        function keep(list) {
            contacts = list;
            read = true;
            return contacts;
        }

        var repository = {
            getAll: function (force) {
                var now = Date.now();
                if (!lastCall || now - lastCallAt >= SHARE_MS) {
                    lastCallAt = now;
                    if (force || !read || ContactsService.newContactedAdded) {
                        ContactsService.newContactedAdded = false;
                        lastCall = ContactsDAO.fetchAll().then(keep, function (error) {
                            // The list stays as it was.
                            return $q.reject(error);
                        });
                    } else {
                        lastCall = $q.when();
                    }
                }
                // A push replaces the list: a read shared within the second gives the list as
                // it is when it resolves, not the one the first read had.
                return lastCall.then(function () { return contacts; });
            },

            refresh: function () {
                return ContactsDAO.fetchAll().then(keep);
            },

            getByAccount: function (account) {
                if (typeof account !== 'string')
                    return $q.reject('Account must be a string');
                var find = function () {
                    for (var i = 0; i < contacts.length; ++i) {
                        if (contacts[i].getAccount() === account)
                            return contacts[i];
                    }
                    return $q.reject('No contact ' + account);
                };
                return read ? $q.when(find()) : repository.getAll().then(find);
            },

            removeByAccount: function (account) {
                return repository.getByAccount(account).then(function (contact) {
                    return ContactsDAO.remove(contact).then(function () {
                        contacts = contacts.filter(function (kept) { return kept.getAccount() !== account; });
                        $rootScope.$broadcast('contacts/update');
                    });
                });
            },

            // A pushed list: what it lacks goes, kept ones take its name and online state, new ones
            // are appended.
            setContactsSync: function (list) {
                var pushed = {};
                list.forEach(function (contact) { pushed[contact.getAccount()] = contact; });
                var known = {};
                var reshaped = false;
                contacts = contacts.filter(function (contact) {
                    var update = pushed[contact.getAccount()];
                    if (!update) {
                        reshaped = true;
                        return false;
                    }
                    reshaped = reshaped || contact.name !== update.getName();
                    contact.name = update.getName();
                    contact.online = update.isOnline();
                    if (update.localOnly === true)
                        contact.localOnly = true;
                    else
                        delete contact.localOnly;
                    known[contact.getAccount()] = true;
                    return true;
                });
                list.forEach(function (contact) {
                    if (!known[contact.getAccount()]) {
                        contacts.push(contact);
                        known[contact.getAccount()] = true;
                        reshaped = true;
                    }
                });
                read = true;
                // The second argument tells whether the list or a name changed, not only presence.
                $rootScope.$broadcast('contacts/update', reshaped);
            },

            getAllSync: function () { return contacts; },

            reset: function () {
                contacts = [];
                read = false;
                lastCall = null;
                lastCallAt = 0;
            }
        };
        return repository;
    }]);
