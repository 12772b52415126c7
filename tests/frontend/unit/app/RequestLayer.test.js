describe('the page request layer', function () {
    var LIMIT_MS = 60000;

    beforeEach(function () {
        jasmine.clock().install();
        // The answers of this test's fake bridge reach the layer, as after the bootstrap.
        window._connectXhrBridgeSignals();
    });
    afterEach(function () { jasmine.clock().uninstall(); });

    // A shell request as $http makes it, with what its state changes showed.
    function send(method, url) {
        var request = new XMLHttpRequest();
        var seen = [];
        request.onreadystatechange = function () { seen.push([request.readyState, request.status]); };
        request.open(method, 'shell:' + url);
        request.send();
        return { request: request, seen: seen, id: hvFake._xhrBridge.requests[hvFake._xhrBridge.requests.length - 1].id };
    }

    it('ends a request the program never answers with an error after a minute, and drops a late answer', function () {
        var sent = send('GET', '/users/me\\40x.com@halvoren.com?depth=0');
        jasmine.clock().tick(LIMIT_MS - 1);
        expect(sent.seen).toEqual([]);
        jasmine.clock().tick(1);
        expect(sent.seen).toEqual([[4, 504]]);
        expect(JSON.parse(sent.request.responseText)).toEqual({ _error: { message: 'No answer came in time. Please try again.' } });
        expect(_usedIds[sent.id]).toBeUndefined();
        hvFake._xhrBridge.answer(sent.id, { late: true });
        expect(sent.seen.length).toBe(1);
        expect(JSON.parse(sent.request.responseText)._error).toBeDefined();
    });

    it('leaves an answered request as it was answered, whenever its time would have run out', function () {
        var answered = send('GET', '/settings');
        var waiting = send('PUT', '/uploads/1');
        jasmine.clock().tick(LIMIT_MS / 2);
        hvFake._xhrBridge.answer(answered.id, { settings: {} });
        jasmine.clock().tick(LIMIT_MS);
        expect(answered.seen).toEqual([[4, 200]]);
        expect(answered.request.response).toEqual({ settings: {} });
        // Each request has its own limit.
        expect(waiting.seen).toEqual([[4, 504]]);
    });

    // The same through AngularJS's own backend, as a view sees it.
    it('rejects the page\'s $http call with the error status and message', function () {
        var $http = angular.injector(['ng']).get('$http');
        var failure = null;
        $http.get('shell:/users/me\\40x.com@halvoren.com?depth=0').then(null, function (response) { failure = response; });
        jasmine.clock().tick(LIMIT_MS);
        expect(failure && failure.status).toBe(504);
        expect(failure && failure.data._error.message).toBe('No answer came in time. Please try again.');
    });
});
