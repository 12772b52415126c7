describe('unread counters', function () {
    var $httpBackend, $rootScope, NotificationsRepository, HostEvtHandler;

    beforeEach(module('hv.Common', 'hv.Main.Notifications'));
    beforeEach(inject(function (_$httpBackend_, _$rootScope_, _NotificationsRepository_, _HostEvtHandler_) {
        $httpBackend = _$httpBackend_;
        $rootScope = _$rootScope_;
        NotificationsRepository = _NotificationsRepository_;
        HostEvtHandler = _HostEvtHandler_;
    }));

    it('counts chats over all contacts from an "events" push and announces both kinds', function () {
        var heard = [];
        ['notifications/chats/update/all', 'notifications/transfers/update/all'].forEach(function (name) {
            $rootScope.$on(name, function () { heard.push(name); });
        });
        HostEvtHandler.handleEvent({ type: 'events', data: {
            a: { chatEventsCounter: 2, transfersEventsCounter: 1, _: { version: 4 } },
            b: { chatEventsCounter: 3, transfersEventsCounter: 0, _: { version: 1 } } } });
        expect(NotificationsRepository.getUnreadChatNotificationsCount()).toBe(5);
        expect(NotificationsRepository.getChatsByAccount('b')).toBe(3);
        expect(NotificationsRepository.getChatsByAccount('nobody')).toBe(0);
        expect(heard.length).toBe(2);
    });

    it('clears one contact with its whole entry and version, and sends nothing for an account without counters', function () {
        NotificationsRepository.setNotificationSync({ a: { chatEventsCounter: 2, transfersEventsCounter: 1, _: { version: 4 } } });
        $httpBackend.expectPUT('events/a', { 'events/a': { chatEventsCounter: 0, transfersEventsCounter: 1, _: { version: 4 } } })
            .respond({ 'events/a': { chatEventsCounter: 0, transfersEventsCounter: 1, _: { version: 5 } } });
        NotificationsRepository.clearChatsForAccount('a');
        expect(NotificationsRepository.getUnreadChatNotificationsCount()).toBe(0);
        NotificationsRepository.clearChatsForAccount('nobody');
        $httpBackend.flush();
        $httpBackend.verifyNoOutstandingRequest();
        expect(NotificationsRepository.getAll().a._).toEqual({ version: 5 });
    });

    // The engine counted another message while a clear was out: it is cleared after the answer,
    // with the version that answer gave.
    it('clears a message counted while a clear was out after its answer, with the version it gave', function () {
        function entry(chats, version) { return { chatEventsCounter: chats, transfersEventsCounter: 0, _: { version: version } }; }
        NotificationsRepository.setNotificationSync({ a: entry(2, 4) });
        $httpBackend.expectPUT('events/a', { 'events/a': entry(0, 4) }).respond({ 'events/a': entry(0, 5) });
        NotificationsRepository.clearChatsForAccount('a');
        NotificationsRepository.setNotificationSync({ a: entry(1, 4) });
        NotificationsRepository.clearChatsForAccount('a');
        expect(NotificationsRepository.getChatsByAccount('a')).toBe(0);
        $httpBackend.expectPUT('events/a', { 'events/a': entry(0, 5) }).respond({ 'events/a': entry(0, 6) });
        $httpBackend.flush();
        $httpBackend.verifyNoOutstandingExpectation();
        $httpBackend.verifyNoOutstandingRequest();
        expect(NotificationsRepository.getAll().a).toEqual(entry(0, 6));
    });

    // A collision answers with the record as the engine has it: the page takes it whole, so that
    // the next clear carries its version; nothing is logged.
    it('takes the record that a collision answers with', inject(function ($log) {
        NotificationsRepository.setNotificationSync({ a: { chatEventsCounter: 1, transfersEventsCounter: 0, _: { version: 4 } } });
        $httpBackend.expectPUT('events/a').respond(409, { _error: { message: 'Modification collision' },
            'events/a': { chatEventsCounter: 3, transfersEventsCounter: 1, objectName: '', _: { version: 9 } } });
        NotificationsRepository.clearChatsForAccount('a');
        $httpBackend.flush();
        expect(NotificationsRepository.getAll().a).toEqual({ chatEventsCounter: 3, transfersEventsCounter: 1, _: { version: 9 } });
        expect($log.warn.logs).toEqual([]);
    }));
});
