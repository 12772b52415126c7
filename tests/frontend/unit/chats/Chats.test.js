describe('chats', function () {
    var $httpBackend, $rootScope, ChatsRepository, ChatTimeline, HostEvtHandler;
    var HOUR = 3600 * 1000, DAY = 24 * HOUR;

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats'));
    beforeEach(inject(function (_$httpBackend_, _$rootScope_, _ChatsRepository_, _ChatTimeline_, _HostEvtHandler_) {
        $httpBackend = _$httpBackend_;
        $rootScope = _$rootScope_;
        ChatsRepository = _ChatsRepository_;
        ChatTimeline = _ChatTimeline_;
        HostEvtHandler = _HostEvtHandler_;
    }));

    function item(ms, text, incoming) {
        return { objectName: '', _: { version: 0 }, isIncoming: incoming === true, text: text, timestamp: ms };
    }

    it('a "messages" push replaces each history in id order, numbers compared as numbers', function () {
        var set = [];
        $rootScope.$on('chats/contact/set', function (event, account) { set.push(account); });
        HostEvtHandler.handleEvent({ type: 'messages', data: {
            _: { partial: true },
            bob: { _: { partial: true }, '999-1': item(999, 'first'), '1000-10': item(1000, 'fourth'),
                   '1000-2': item(1000, 'third'), '1000-1': item(1000, 'second') },
            cy: { _: { partial: true } } } });
        expect(ChatsRepository.getAllByAccount('bob').map(function (m) { return m.text; }))
            .toEqual(['first', 'second', 'third', 'fourth']);
        expect(ChatsRepository.getAllByAccount('cy')).toEqual([]);
        expect(set).toEqual(['bob', 'cy']);

        HostEvtHandler.handleEvent({ type: 'messages', args: 'bob', data: { '2000-1': item(2000, 'new', true), _: { partial: true } } });
        var last = ChatsRepository.getAllByAccount('bob').pop();
        expect(last).toEqual({ id: '2000-1', text: 'new', isIncoming: true, timestamp: 2000 });
    });

    // The engine's answer names the sent text's item; a push marks it not delivered later (or,
    // racing the answer, first). Either way the chat holds the text once, marked.
    it('a sent text the messaging server returned is marked in its place, whichever comes first', function () {
        var account = 'mary\\40x.com@h', path = 'messages/' + account;
        var updated = [];
        $rootScope.$on('chats/contact/update', function (event, who, message) { updated.push([who, message.text]); });
        function answer(id, text) {
            var data = {};
            data[path] = { _: { partial: true } };
            data[path][id] = { _: { replaces: '@1' }, isIncoming: false, objectName: '', text: text, timestamp: 3000 };
            return data;
        }
        function returned(id, text) {
            var data = { _: { partial: true } };
            data[id] = { _: { version: 1 }, isIncoming: false, text: text, timestamp: 3000,
                         notDelivered: true, reason: 'Not delivered: mary@x.com has no account for messages yet.' };
            return data;
        }
        var marked = { id: '3000-1', text: 'hi', isIncoming: false, timestamp: 3000, notDelivered: true,
                       reason: 'Not delivered: mary@x.com has no account for messages yet.' };

        $httpBackend.expectPOST(path).respond(answer('3000-1', 'hi'));
        ChatsRepository.create({ account: account, text: 'hi' });
        $httpBackend.flush();
        expect(ChatsRepository.getAllByAccount(account)).toEqual([{ id: '3000-1', text: 'hi', isIncoming: false, timestamp: 3000 }]);
        HostEvtHandler.handleEvent({ type: 'messages', args: account, data: returned('3000-1', 'hi') });
        expect(ChatsRepository.getAllByAccount(account)).toEqual([marked]);
        expect(updated).toEqual([[account, 'hi']]);

        $httpBackend.expectPOST(path).respond(answer('3000-2', 'again'));
        ChatsRepository.create({ account: account, text: 'again' });
        HostEvtHandler.handleEvent({ type: 'messages', args: account, data: returned('3000-2', 'again') });
        $httpBackend.flush();
        expect(ChatsRepository.getAllByAccount(account).map(function (m) { return [m.text, m.notDelivered]; }))
            .toEqual([['hi', true], ['again', true]]);
    });

    it('sends a message under its path and keeps it only once the engine answered', function () {
        var path = 'messages/bob\\40x.com@h';
        var body = {};
        body[path] = { '@1': { text: '<b>hi</b>' } };
        $httpBackend.expectPOST(path, body).respond({});
        ChatsRepository.create({ account: 'bob\\40x.com@h', text: '<b>hi</b>' });
        expect(ChatsRepository.getAllByAccount('bob\\40x.com@h')).toEqual([]);
        $httpBackend.flush();
        var sent = ChatsRepository.getAllByAccount('bob\\40x.com@h');
        expect(sent.length).toBe(1);
        expect(sent[0].isIncoming).toBe(false);

        $httpBackend.expectPOST(path).respond(500, '');
        var failed = false;
        ChatsRepository.create({ account: 'bob\\40x.com@h', text: 'again' }).catch(function () { failed = true; });
        $httpBackend.flush();
        expect(failed).toBe(true);
        expect(ChatsRepository.getAllByAccount('bob\\40x.com@h').length).toBe(1);
    });

    describe('the view\'s lines', function () {
        var now = new Date(2026, 11, 14, 12, 0, 0).getTime();

        it('shows today\'s lines and at least the last three', function () {
            var old = [], i;
            for (i = 0; i < 10; ++i)
                old.push({ text: 'm' + i, timestamp: now - 3 * DAY + i * HOUR });
            expect(ChatTimeline.firstShown(old, now)).toBe(7);
            var today = old.concat([1, 2, 3, 4].map(function (h) { return { text: 't' + h, timestamp: now - h * HOUR }; }));
            expect(ChatTimeline.firstShown(ChatTimeline.sort(today), now)).toBe(10);
            expect(ChatTimeline.firstShown([], now)).toBe(0);
        });

        it('"Last 24h" starts at the first line of the last day, or at the end', function () {
            var lines = [{ timestamp: now - 40 * DAY }, { timestamp: now - 3 * DAY }, { timestamp: now - HOUR }];
            expect(ChatTimeline.indexSince(lines, now - ChatTimeline.periods.day)).toBe(2);
            expect(ChatTimeline.indexSince(lines, now - ChatTimeline.periods.month)).toBe(1);
            expect(ChatTimeline.indexSince(lines, now + 1)).toBe(3);
        });

        it('a completed incoming transfer reads sent, uploaded, received; an outgoing one sent, uploaded, received', function () {
            var incoming = { type: 'download', name: 'Rushes', started: now, status: 'complete',
                             sender: 'bob', remoteInfo: { remoteStatus: 'complete' } };
            var outgoing = { type: 'upload', name: 'Cut', started: now + 10, status: 'complete',
                             recipients: { bob: { remoteStatus: 'complete' } } };
            var lines = ChatTimeline.build([{ text: 'hello', isIncoming: true, timestamp: now + 5 }], [incoming, outgoing]);
            expect(lines.map(function (line) { return line.text; })).toEqual([
                'You\'ve been sent a transfer "Rushes"', 'Transfer "Rushes" has been uploaded',
                'Transfer "Rushes" has been received', 'hello', 'You\'ve just sent a transfer "Cut"',
                'Transfer "Cut" has been uploaded', 'Transfer "Cut" has been received']);
            expect(lines.map(function (line) { return line.isIncoming; })).toEqual([true, true, true, true, false, false, false]);
        });
    });
});
