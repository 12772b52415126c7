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
});
