describe('the chat view', function () {
    var $scope, $rootScope, $httpBackend, $controller, ChatsRepository, NotificationsRepository;
    // The engine's record of bob's counters, which keeps a version: a PUT that carries another
    // one is a collision. The versions of the PUTs sent, and of those that collided.
    var record, sent, collisions;

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function (_$controller_, _$rootScope_, _$httpBackend_, _ChatsRepository_, _NotificationsRepository_) {
        $controller = _$controller_;
        $rootScope = _$rootScope_;
        $httpBackend = _$httpBackend_;
        ChatsRepository = _ChatsRepository_;
        NotificationsRepository = _NotificationsRepository_;
        $httpBackend.whenGET('contacts').respond({ contacts: {} });
        $httpBackend.whenGET('loggedInUser').respond({ loggedInUser: { firstName: 'Ann', lastName: 'A' } });
        record = { chatEventsCounter: 2, transfersEventsCounter: 0, _: { version: 1 } };
        sent = [];
        collisions = [];
        $httpBackend.whenPUT('events/bob').respond(function (method, url, body) {
            var entry = JSON.parse(body)['events/bob'];
            sent.push(entry._.version);
            if (entry._.version !== record._.version) {
                collisions.push(entry._.version);
                return [409, { 'events/bob': record, _error: { message: 'Modification collision' } }];
            }
            record = { chatEventsCounter: entry.chatEventsCounter, transfersEventsCounter: 0, _: { version: record._.version + 1 } };
            return [200, { 'events/bob': record }];
        });
        $httpBackend.whenGET('messages').respond({ messages: { bob: {
            '100-1': { text: 'old', isIncoming: true, timestamp: 100 } } } });
        NotificationsRepository.setNotificationSync({ bob: { chatEventsCounter: 2, transfersEventsCounter: 0, _: { version: 1 } } });
    }));

    function open(param, previousPath) {
        $rootScope.previousPath = previousPath;
        $scope = $rootScope.$new();
        $controller('ChatsContactCtrl', { $scope: $scope, $element: angular.element('<div>'), $stateParams: { account: param } });
    }

    it('opens the account, or the account of a contact passed as JSON, and clears its unread counter', function () {
        open(encodeURIComponent(JSON.stringify({ account: 'bob', name: 'Bob' })), '/contacts/bob');
        $httpBackend.flush();
        expect($scope.account).toBe('bob');
        expect($scope.backCaption).toBe('To contact details');
        expect($scope.lines.map(function (l) { return l.text; })).toEqual(['old']);
        expect(NotificationsRepository.getChatsByAccount('bob')).toBe(0);
    });

    // Opened first after a start, before the histories were read, the view asks to clear as the
    // histories come and again as its lines are built.
    it('clears the unread counter of a chat opened before the histories were read without a collision', function () {
        open('bob', '');
        $httpBackend.flush();
        expect(collisions).toEqual([]);
        expect(sent).toEqual([1]);
        expect(record.chatEventsCounter).toBe(0);
        expect(NotificationsRepository.getAll().bob._).toEqual({ version: 2 });
    });

    it('names the way back by where the user came from', function () {
        [['/transfers/details/4', 'To transfer details'], ['/contacts/list', 'To contact list'], ['', 'To contact list']]
            .forEach(function (c) {
                open('bob', c[0]);
                expect($scope.backCaption).toBe(c[1]);
            });
    });

    it('sends nothing for blank text and keeps the text of a failed send', function () {
        open('bob', '');
        $httpBackend.flush();
        $scope.message.text = '  \r\n ';
        $scope.send();
        $httpBackend.verifyNoOutstandingRequest();

        $scope.message.text = 'hello';
        $httpBackend.expectPOST('messages/bob').respond(500, '');
        $scope.send();
        $httpBackend.flush();
        expect($scope.message.text).toBe('hello');

        $httpBackend.expectPOST('messages/bob').respond({});
        $scope.send();
        $httpBackend.flush();
        expect($scope.message.text).toBe('');
        expect($scope.lines.map(function (l) { return l.text; })).toEqual(['old', 'hello']);
    });

    it('a text the engine refuses stays in the box, and the chat says why until the text changes', function () {
        open('bob', '');
        $httpBackend.flush();
        $scope.message.text = 'far too long';
        $httpBackend.expectPOST('messages/bob').respond(409, { _error: { message: 'Message too large: 300000 bytes' } });
        $scope.send();
        $httpBackend.flush();
        expect($scope.message.text).toBe('far too long');
        expect($scope.refusal).toBe('Message too large: 300000 bytes');
        expect($scope.lines.map(function (l) { return l.text; })).toEqual(['old']);
        $scope.message.text = 'shorter';
        $scope.$digest();
        expect($scope.refusal).toBe('');

        $httpBackend.expectPOST('messages/bob').respond(504, { _error: { message: 'No answer came in time. Please try again.' } });
        $scope.send();
        $httpBackend.flush();
        expect($scope.refusal).toBe('No answer came in time. Please try again.');
    });

    it('a sent text the messaging server returned reads not delivered in its place', function () {
        open('bob', '');
        $httpBackend.flush();
        $scope.message.text = 'hello';
        $httpBackend.expectPOST('messages/bob').respond({ 'messages/bob': { _: { partial: true },
            '500-1': { _: { replaces: '@1' }, isIncoming: false, text: 'hello', timestamp: 500 } } });
        $scope.send();
        $httpBackend.flush();
        ChatsRepository.addFromPush('bob', { _: { partial: true }, '500-1': { _: { version: 1 }, isIncoming: false, text: 'hello',
            timestamp: 500, notDelivered: true, reason: 'Not delivered: bob has no account for messages yet.' } });
        expect($scope.lines.map(function (l) { return [l.text, l.notDelivered === true, l.reason]; }))
            .toEqual([['old', false, undefined], ['hello', true, 'Not delivered: bob has no account for messages yet.']]);
    });

    it('appends a new message of this contact only', function () {
        open('bob', '');
        $httpBackend.flush();
        ChatsRepository.addSync('cy', { text: 'not here', isIncoming: true, timestamp: 5 });
        ChatsRepository.addSync('bob', { text: 'here', isIncoming: true, timestamp: 500 });
        expect($scope.lines.map(function (l) { return l.text; })).toEqual(['old', 'here']);
    });
});
