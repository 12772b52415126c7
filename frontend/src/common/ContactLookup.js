// Finds a contact of the contact repository (hv.Main.Contacts) by account, for the directives that
// show a contact anywhere on the page; without the repository nobody is known.
angular.module('hv.Common')
    .factory('ContactLookup', ['$injector', 'AccountAddress', function ($injector, AccountAddress) {
        function repository() {
            return $injector.has('ContactsRepository') ? $injector.get('ContactsRepository') : null;
        }
        function field(contact, getter, key) {
            return typeof contact[getter] === 'function' ? contact[getter]() : contact[key];
        }
        return {
            find: function (account) {
                var repo = repository();
                var list = repo && typeof repo.getAllSync === 'function' ? repo.getAllSync() || [] : [];
                return list.filter(function (contact) { return field(contact, 'getAccount', 'account') === account; })[0]
                    || null;
            },
            name: function (contact) { return field(contact, 'getName', 'name'); },
            isOnline: function (contact) { return field(contact, 'isOnline', 'online') === true; },
            isDestination: function (contact) {
                return typeof contact.isDestination === 'function' ? contact.isDestination() : !!contact.destination;
            },
            // The account written as an e-mail address.
            readable: function (account) {
                return AccountAddress.accountToEmail(account || '');
            }
        };
    }]);
