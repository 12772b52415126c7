// The name of the contact with the given account, or the account as an address when unknown.
angular.module('hv.Common')
    .directive('hvContactName', ['ContactLookup', function (ContactLookup) {
        return {
            restrict: 'A',
            scope: { account: '=hvContactName' },
            link: function (scope, element) {
                function update() {
                    var contact = ContactLookup.find(scope.account);
                    element.text(contact ? ContactLookup.name(contact) : ContactLookup.readable(scope.account));
                }
                scope.$watch('account', update);
                scope.$on('contacts/update', update);
            }
        };
    }]);
