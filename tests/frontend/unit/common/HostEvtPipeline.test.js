describe('the push pipeline', function () {
    var HostEvtObserver, HostEvtFactory, seen;

    beforeEach(module('hv.Common'));
    beforeEach(inject(function (_HostEvtObserver_, _HostEvtFactory_) {
        HostEvtObserver = _HostEvtObserver_;
        HostEvtFactory = _HostEvtFactory_;
        seen = [];
        HostEvtFactory.subjects().forEach(function (subject) {
            HostEvtObserver.subscribe(subject, function (event) { seen.push(event); });
        });
        hvFake._xhrBridge.responsePushToFrontend.connect(HostEvtObserver.onPush);
    }));

    it('dispatches one event per key of a push, in key order', function () {
        hvFake._xhrBridge.push({ 'uploads/7': { n: 7 }, contacts: { a: 1 }, 'messages/bob': { m: 1 }, events: { e: 1 } });
        expect(seen.map(function (e) { return e.type + ':' + e.args; }))
            .toEqual(['contacts:undefined', 'events:undefined', 'messages:bob', 'uploads:7']);
        expect(seen[3].data).toEqual({ n: 7 });
        expect(hvFake._xhrBridge.getQueuedResponsePush.calls[0]).toEqual(['UNIQUE_ID_MAIN_APP']);
    });

    it('takes the whole "uploads" map of a new upload as that one upload', function () {
        hvFake._xhrBridge.push({ uploads: { 23: { name: 'rushes' } } });
        expect(seen.length).toBe(1);
        expect(seen[0].type).toBe('uploads');
        expect(seen[0].args).toBe('23');
        expect(seen[0].data).toEqual({ name: 'rushes' });
    });

    it('drops keys of unknown subjects and empty values', function () {
        hvFake._xhrBridge.push({ settings: { a: 1 }, users: {}, 'downloads/3': null, loggedInUser: '' });
        expect(seen).toEqual([]);
    });

    it('refuses subscriptions to unknown subjects or without a function', function () {
        expect(HostEvtObserver.subscribe('settings', angular.noop)).toBe(false);
        expect(HostEvtObserver.subscribe('events', 'not a function')).toBe(false);
        expect(HostEvtObserver.subscribe('events', angular.noop)).toBe(true);
    });
});
