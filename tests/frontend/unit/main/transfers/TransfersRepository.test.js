describe('the transfer lists', function () {
    var $httpBackend, TransfersRepository, TransfersService, TransfersObserver, HostEvtHandler, SystemCleanerService;
    var incomingSeen;

    beforeEach(module('hv.Main'));
    beforeEach(inject(function (_$httpBackend_, _TransfersRepository_, _TransfersService_, _TransfersObserver_,
                                _HostEvtHandler_, _SystemCleanerService_) {
        $httpBackend = _$httpBackend_;
        TransfersRepository = _TransfersRepository_;
        TransfersService = _TransfersService_;
        TransfersObserver = _TransfersObserver_;
        HostEvtHandler = _HostEvtHandler_;
        SystemCleanerService = _SystemCleanerService_;
        incomingSeen = [];
        TransfersObserver.subscribeToIncoming(function (list) { incomingSeen.push(list.map(function (t) { return t.id; })); });
    }));
    afterEach(function () {
        $httpBackend.verifyNoOutstandingExpectation();
        $httpBackend.verifyNoOutstandingRequest();
    });

    function map(id, overrides) { return transferFixtures.map(angular.extend({ uniqueID: id }, overrides || {})); }
    function readBoth(downloads, uploads) {
        $httpBackend.expectGET('downloads').respond({ downloads: downloads || {} });
        $httpBackend.expectGET('uploads').respond({ uploads: uploads || {} });
        var result;
        TransfersRepository.getIncoming().then(function (list) { result = list; });
        $httpBackend.flush();
        return result;
    }
    function push(type, args, data) { HostEvtHandler.handleEvent({ type: type, args: args, data: data }); }

    it('reads both kinds once, then answers from its lists', function () {
        var incoming = readBoth({ 1: map('a'), 2: map('b') }, { 5: map('c') });
        expect(incoming.map(function (t) { return t.id; })).toEqual(['a', 'b']);
        var all;
        TransfersRepository.getAll().then(function (list) { all = list; });
        inject(function ($rootScope) { $rootScope.$digest(); });
        expect(all.map(function (t) { return t.type + ':' + t.id; })).toEqual(['download:a', 'download:b', 'upload:c']);
    });

    it('adds a pushed transfer and replaces it by unique id on the next push', function () {
        readBoth();
        push('downloads', '3', map('x', { status: 'pending' }));
        push('downloads', '3', map('x', { status: 'running' }));
        expect(TransfersRepository.getIncomingSync().length).toBe(1);
        expect(TransfersRepository.findById('x').status).toBe('running');
        expect(TransfersRepository.getUnhandled().length).toBe(0);
        expect(incomingSeen.slice(-2)).toEqual([['x'], ['x']]);
        push('downloads', '4', { name: 'broken' });
        expect(TransfersRepository.getIncomingSync().length).toBe(1);
    });

    // The engine pushes both kinds' whole maps, empty, whenever it clears its lists (at every
    // start): no transfer in them, and nothing wrong.
    it('takes a push of a kind\'s whole map as its transfers, and an empty one as none, without an error',
       inject(function (HostEvtFactory, $log) {
        readBoth();
        var push = { uploads: {}, downloads: {} };
        Object.keys(push).forEach(function (key) { HostEvtHandler.handleEvent(HostEvtFactory.getEvent(key, push[key])); });
        expect($log.error.logs).toEqual([]);
        expect(TransfersRepository.getIncomingSync().length).toBe(0);
        HostEvtHandler.handleEvent(HostEvtFactory.getEvent('downloads', { 3: map('x'), 4: map('y') }));
        expect(TransfersRepository.getIncomingSync().map(function (t) { return t.id; })).toEqual(['x', 'y']);
        expect($log.error.logs).toEqual([]);
    }));

    it('drops a row the engine removed at once, and tells its item subscribers it is gone', function () {
        readBoth({ 1: map('a'), 2: map('b') });
        var item = [];
        TransfersObserver.subscribeToItem('a', function (t) { item.push(t); });
        push('removeDownload', '1', map('a'));
        expect(TransfersRepository.getIncomingSync().map(function (t) { return t.id; })).toEqual(['b']);
        expect(item).toEqual([null]);
    });

    it('keeps a row the user deletes until the engine has answered', function () {
        readBoth({ 1: map('a') });
        $httpBackend.expectDELETE('downloads/1').respond({ 'downloads/1': null });
        TransfersService.remove(TransfersRepository.findById('a'));
        expect(TransfersRepository.getIncomingSync().length).toBe(1);
        $httpBackend.flush();
        expect(TransfersRepository.getIncomingSync().length).toBe(0);
    });

    it('finds transfers by account and kind, and knows when one runs on either side', function () {
        readBoth({ 1: map('a', { status: 'complete', remoteInfo: { remoteStatus: 'running' } }) },
                 { 2: map('b', { status: 'paused', recipients: { 'carol\\40x.com@halvoren.com': { remoteStatus: 'paused' } } }) });
        expect(TransfersRepository.getByAccount('carol\\40x.com@halvoren.com').map(function (t) { return t.id; })).toEqual(['b']);
        expect(TransfersRepository.getByAccount('bob\\40example.com@halvoren.com', 'upload')).toEqual([]);
        var active;
        TransfersRepository.checkActive().then(function (value) { active = value; });
        inject(function ($rootScope) { $rootScope.$digest(); });
        expect(active).toBe(true);
    });

    it('counts the pending incoming transfers for the sidebar once for a batch of pushes', function () {
        readBoth();
        var counts = [];
        inject(function ($rootScope) {
            $rootScope.$on('transfers/incoming/update', function (event, list) { counts.push(list.length); });
            $rootScope.$apply(function () {
                for (var n = 0; n < 50; n++)
                    push('downloads', String(n), map('t' + n, { status: n % 2 ? 'pending' : 'running' }));
            });
        });
        expect(counts).toEqual([50]);
    });

    it('is emptied on sign-out and read again afterwards', function () {
        readBoth({ 1: map('a') });
        SystemCleanerService.cleanSystem();
        expect(TransfersRepository.getIncomingSync()).toEqual([]);
        expect(readBoth({ 9: map('z') }).length).toBe(1);
    });

    // The engine's pushes as the page takes them from the bridge's queue, one fetch at a time.
    function deliver(queued) {
        inject(function (HostEvtFactory) {
            Object.keys(queued).sort().forEach(function (key) {
                HostEvtHandler.handleEvent(HostEvtFactory.getEvent(key, queued[key]));
            });
        });
    }
    function outgoingIds() { return TransfersRepository.getOutgoingSync().map(function (t) { return t.id; }); }
    function sent(overrides) {
        return map('u', angular.extend({ status: 'running', files: {
            'a.bin': { fileName: '/home/ann/a.bin', totalBytes: 1000, transferredBytes: 720 } } }, overrides || {}));
    }

    // Deleted while it ran: a push of it queued before the deletion reaches the page after the
    // answer, then the last moves of its parts while it is canceled, then the engine's removal.
    it('keeps a deleted upload gone whatever pushes of it come after the answer', function () {
        readBoth({}, { 14: sent({ _: { version: 5 } }), 15: map('v', { status: 'queued' }) });
        $httpBackend.expectDELETE('uploads/14').respond({ 'uploads/14': null });
        TransfersService.remove(TransfersRepository.findById('u'));
        $httpBackend.flush();
        expect(outgoingIds()).toEqual(['v']);
        deliver({ 'uploads/14': sent({ _: { version: 6 } }) });
        deliver({ 'uploads/14': sent({ status: 'canceling', _: { version: 7 } }), 'uploads/15': map('v', { status: 'running' }) });
        deliver({ 'uploads/14': null });
        expect(outgoingIds()).toEqual(['v']);
        expect(TransfersRepository.findById('v').status).toBe('running');
        // A new upload still joins the list.
        deliver({ 'uploads/16': map('w') });
        expect(outgoingIds()).toEqual(['v', 'w']);
    });

    // The engine holds no such transfer (deleted already): whatever the control, the row goes,
    // and no later push brings it back. Any other refusal leaves it.
    describe('a control answered that the engine holds no such transfer', function () {
        var cases = [
            { control: 'remove', kind: 'uploads', status: 'running', method: 'DELETE', resolves: true },
            { control: 'pause', kind: 'uploads', status: 'running', method: 'PUT' },
            { control: 'start', kind: 'uploads', status: 'paused', method: 'PUT' },
            { control: 'accept', kind: 'downloads', status: 'pending', method: 'PUT' },
            { control: 'restart', kind: 'downloads', status: 'failed', method: 'PUT' }
        ];
        cases.forEach(function (c) {
            it('drops the row on ' + c.control, function () {
                var lists = {};
                lists[c.kind] = { 7: map('g', { status: c.status }) };
                readBoth(lists.downloads, lists.uploads);
                $httpBackend.when(c.method, c.kind + '/7').respond(404, { _error: { message: 'No transfer 7' } });
                var outcome;
                TransfersService[c.control](TransfersRepository.findById('g'))
                    .then(function () { outcome = 'resolved'; }, function (failure) { outcome = 'rejected ' + failure.status; });
                $httpBackend.flush();
                expect(TransfersRepository.findById('g')).toBe(null);
                expect(outcome).toBe(c.resolves ? 'resolved' : 'rejected 404');
                var again = {};
                again[c.kind + '/7'] = map('g', { status: c.status });
                deliver(again);
                expect(TransfersRepository.findById('g')).toBe(null);
            });
        });

        it('keeps the row on another refusal', function () {
            readBoth({}, { 7: map('g') });
            $httpBackend.expectDELETE('uploads/7').respond(404, { _error: { message: 'No route for DELETE /uploads/7' } });
            var failures = [];
            var keep = function (failure) { failures.push(failure.status); };
            TransfersService.remove(TransfersRepository.findById('g'))['catch'](keep);
            $httpBackend.flush();
            $httpBackend.expectPUT('uploads/7').respond(500, { _error: { message: 'No transfer 7' } });
            TransfersService.pause(TransfersRepository.findById('g'))['catch'](keep);
            $httpBackend.flush();
            expect(failures).toEqual([404, 500]);
            expect(TransfersRepository.findById('g').status).toBe('running');
        });
    });

    describe('status changes', function () {
        beforeEach(function () {
            readBoth({ 1: map('q', { status: 'queued' }), 2: map('r', { status: 'running' }), 3: map('f', { status: 'failed' }) });
        });

        function lastPutStatus(url) {
            var body;
            $httpBackend.expectPUT(url, function (data) { body = angular.fromJson(data)[url]; return true; })
                .respond(function () { return [200, {}]; });
            return function () { return body; };
        }

        it('pauses a queued transfer directly, a running one through pausing; the engine is sent paused', function () {
            var queued = lastPutStatus('downloads/1');
            TransfersService.pause(TransfersRepository.findById('q'));
            expect(TransfersRepository.findById('q').status).toBe('paused');
            $httpBackend.flush();
            expect(queued().status).toBe('paused');

            var running = lastPutStatus('downloads/2');
            TransfersService.pause(TransfersRepository.findById('r'));
            expect(TransfersRepository.findById('r').status).toBe('pausing');
            $httpBackend.flush();
            expect(running().status).toBe('paused');
        });

        it('refuses a move the table does not allow and leaves the transfer as it was', function () {
            var refusal;
            TransfersService.pause(TransfersRepository.findById('f'))['catch'](function (text) { refusal = text; });
            inject(function ($rootScope) { $rootScope.$digest(); });
            expect(refusal).toBe('Could not change transfer state to pausing from failed');
            expect(TransfersRepository.findById('f').status).toBe('failed');
        });

        it('restarts with no bytes and the restart action, and takes the version of the answer', function () {
            var sent;
            $httpBackend.expectPUT('downloads/3', function (data) { sent = angular.fromJson(data)['downloads/3']; return true; })
                .respond({ 'downloads/3': angular.extend(map('f'), { status: 'queued', _: { version: 9 } }) });
            TransfersService.restart(TransfersRepository.findById('f'));
            $httpBackend.flush();
            expect(sent._).toEqual({ version: 3, action: 'restart' });
            expect(sent.status).toBe('running');
            expect(sent.files['a.bin'].transferredBytes).toBe(0);
            var after = TransfersRepository.findById('f');
            expect(after._).toEqual({ version: 9 });
            expect(after.status).toBe('queued');
        });

        it('goes back to what it was when the engine reports a collision', function () {
            $httpBackend.expectPUT('downloads/2').respond(409, { 'downloads/2': map('r'), _error: { message: 'Update collision' } });
            var rejected = false;
            TransfersService.pause(TransfersRepository.findById('r'))['catch'](function () { rejected = true; });
            $httpBackend.flush();
            expect(rejected).toBe(true);
            expect(TransfersRepository.findById('r').status).toBe('running');
        });

        function collision(url, version, overrides) {
            var body = { _error: { message: 'Update collision' } };
            body[url] = map('r', angular.extend({ _: { version: version } }, overrides || {}));
            return body;
        }

        it('answers a collision with a newer version by changing the engine\'s copy, once the click', function () {
            var sent = [];
            var record = function (data) { sent.push(angular.fromJson(data)['downloads/2']); return true; };
            // A part ended meanwhile: the engine's copy has moved on.
            $httpBackend.expectPUT('downloads/2', record).respond(409, collision('downloads/2', 4, {
                files: { 'a.bin': { fileName: '/home/ann/a.bin', totalBytes: 1000, transferredBytes: 700 } } }));
            $httpBackend.expectPUT('downloads/2', record)
                .respond({ 'downloads/2': map('r', { status: 'pausing', _: { version: 5 } }) });
            var paused;
            TransfersService.pause(TransfersRepository.findById('r')).then(function (t) { paused = t; });
            $httpBackend.flush();
            expect(sent.map(function (body) { return body._.version + ' ' + body.status; })).toEqual(['3 paused', '4 paused']);
            // The second try carries the engine's bytes, not the row's older ones.
            expect(sent[1].files['a.bin'].transferredBytes).toBe(700);
            var row = TransfersRepository.findById('r');
            expect(paused).toBe(row);
            expect(row.status).toBe('pausing');
            expect(row._).toEqual({ version: 5 });
            expect(TransfersRepository.getIncomingSync().length).toBe(3);
        });

        it('does not try again on a refusal of the same version, nor without end', function () {
            var failures = [];
            var keep = function (failure) { failures.push(failure.status); };
            $httpBackend.expectPUT('downloads/3').respond(409, {
                'downloads/3': map('f', { status: 'failed' }), _error: { message: 'A running transfer cannot restart' } });
            TransfersService.restart(TransfersRepository.findById('f'))['catch'](keep);
            $httpBackend.flush();
            expect(TransfersRepository.findById('f').status).toBe('failed');

            [4, 5, 6].forEach(function (version) {
                $httpBackend.expectPUT('downloads/2').respond(409, collision('downloads/2', version));
            });
            TransfersService.pause(TransfersRepository.findById('r'))['catch'](keep);
            $httpBackend.flush();
            expect(failures).toEqual([409, 409]);
            var row = TransfersRepository.findById('r');
            expect(row.status).toBe('running');
            expect(row._.version).toBe(5);
        });

        it('does not try again when the engine\'s copy no longer allows the change', function () {
            $httpBackend.expectPUT('downloads/2').respond(409, collision('downloads/2', 4, { status: 'complete' }));
            var refusal;
            TransfersService.pause(TransfersRepository.findById('r'))['catch'](function (text) { refusal = text; });
            $httpBackend.flush();
            expect(refusal).toBe('Could not change transfer state to pausing from complete');
            expect(TransfersRepository.findById('r').status).toBe('complete');
        });
    });
});
