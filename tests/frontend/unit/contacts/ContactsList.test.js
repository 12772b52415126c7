describe('the contact list', function () {
    var $scope, ContactsRepository, ContactsFactory;

    function contact(account, name, destination) {
        if (destination)
            return ContactsFactory.fromRecord({ name: name, account: account, online: true, destination: { id: account } });
        return ContactsFactory.create(account, { rosterNickName: name, groups: [], objectName: '', online: false,
                                                 requestsSubscription: false, subscriptionTo: true, subscriptionFrom: true });
    }
    function shown() {
        return $scope.rows.map(function (row) { return row.letter ? '#' + row.letter : row.contact.getName(); });
    }

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function ($controller, $rootScope, _ContactsRepository_, _ContactsFactory_, $httpBackend) {
        ContactsRepository = _ContactsRepository_;
        ContactsFactory = _ContactsFactory_;
        $httpBackend.whenGET('contacts').respond({ contacts: {} });
        ContactsRepository.setContactsSync([contact('bob\\40x.com@h', 'bob'), contact('amy\\40y.org@h', 'Amy'),
                                            contact('projects@h', 'Projects', true), contact('nameless@h', ''),
                                            contact('ben\\40x.com@h', 'Ben')]);
        $scope = $rootScope.$new();
        $controller('ContactsListCtrl', { $scope: $scope });
        $scope.$digest();
    }));

    it('groups by the first letter, sorted by name within a group, leaving out contacts without a name', function () {
        expect(shown()).toEqual(['#a', 'Amy', '#b', 'Ben', 'bob', '#p', 'Projects']);
    });

    it('filters people or destinations and searches names and addresses, ignoring case', function () {
        $scope.setFilter('people');
        expect(shown()).toEqual(['#a', 'Amy', '#b', 'Ben', 'bob']);
        $scope.setFilter('destinations');
        expect(shown()).toEqual(['#p', 'Projects']);
        $scope.setFilter('all');
        $scope.search.text = 'X.COM';
        $scope.$digest();
        expect(shown()).toEqual(['#b', 'Ben', 'bob']);
        $scope.search.text = 'am';
        $scope.$digest();
        expect(shown()).toEqual(['#a', 'Amy']);
    });

    it('follows a push that renames and drops contacts', function () {
        ContactsRepository.setContactsSync([contact('bob\\40x.com@h', 'Zoe')]);
        expect(shown()).toEqual(['#z', 'Zoe']);
    });
});
