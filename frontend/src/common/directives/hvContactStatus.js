// "online" or "offline" for the contact with the given account (offline when unknown).
angular.module('hv.Common')
    .directive('hvContactStatus', ['ContactLookup', function (ContactLookup) {
        return {
            restrict: 'A',
            scope: { account: '=hvContactStatus' },
            link: function (scope, element) {
                function update() {
                    var contact = ContactLookup.find(scope.account);
                    var online = !!contact && ContactLookup.isOnline(contact);
                    element.toggleClass('online', online).toggleClass('offline', !online);
                }
                scope.$watch('account', update);
                scope.$on('contacts/update', update);
            }
        };
    }]);
