describe('transfers', function () {
    var TransfersUtils, TransfersFactory, $log;

    beforeEach(module('hv.Main'));
    beforeEach(inject(function (_TransfersUtils_, _TransfersFactory_, _$log_) {
        TransfersUtils = _TransfersUtils_;
        TransfersFactory = _TransfersFactory_;
        $log = _$log_;
    }));

    function make(overrides, url) {
        return TransfersUtils.prepare(transferFixtures.map(overrides), '7', url || 'downloads');
    }

    describe('made from engine maps', function () {
        it('refuses a map that lacks what every transfer has, and says so', function () {
            [{ name: undefined }, { name: 5 }, { description: undefined }, { uniqueID: undefined },
             { started: '1000' }, { elapsedMSecs: undefined }, { elapsedMSecs: NaN }].forEach(function (broken) {
                expect(make(broken)).withContext(JSON.stringify(broken)).toBeNull();
            });
            expect($log.error.logs.length).toBe(7);
            expect($log.error.logs[0]).toEqual(['Creating transfer from data failed']);
            expect(TransfersFactory.create(null)).toBeNull();
        });

        it('keeps the back-end id, the kind from the URL and the fields of the map', function () {
            var t = make({}, 'uploads');
            expect(t.backendId).toBe('7');
            expect(t.type).toBe('upload');
            expect(t.id).toBe('{u-1}');
            expect(t.getName()).toBe('Shoot');
            expect(t.elapsedTime).toBe(10000);
            expect(t.currentSpeed).toBe(100);
            expect(t.files.map(function (f) { return f.fileName; })).toEqual(['/home/ann/a.bin', '/home/ann/b.bin']);
        });

        it('skips the maps of a reply that fail the check', function () {
            var reply = { downloads: { 1: transferFixtures.map(), 2: { name: 'half' }, _: { version: 1 } } };
            var list = TransfersUtils.unpackAll(reply, 'downloads');
            expect(list.length).toBe(1);
            expect(list[0].backendId).toBe('1');
        });

        it('derives amounts, speed, percents and remaining time for each direction', function () {
            var incoming = make();
            expect(incoming.getTotalBytes()).toBe(2000);
            expect(incoming.getReceivedBytes()).toBe(500);
            expect(incoming.getSentBytes()).toBe(300);
            expect(incoming.getAverageSpeed()).toBe(50);
            expect(incoming.getRemainingTime()).toBe(30000);
            expect(incoming.getDownloadedPercent()).toBe(25);
            expect(incoming.getUploadedPercent()).toBe(15);
            expect(incoming.getLocalPercent()).toBe(25);
            expect(incoming.getRemotePercent()).toBe(15);
            var outgoing = make({}, 'uploads');
            expect(outgoing.getSentBytes()).toBe(500);
            expect(outgoing.getReceivedBytes()).toBe(200);
            expect(outgoing.getLocalPercent()).toBe(25);
            expect(outgoing.getRemotePercent()).toBe(10);
            expect(outgoing.getRemoteClientProgress('bob\\40example.com@halvoren.com').percent).toBe(10);
        });

        it('has no speed and no remaining time before it has run, and no percent of nothing', function () {
            var fresh = make({ elapsedMSecs: 0, files: { e: { totalBytes: 0, transferredBytes: 0 } } });
            expect(fresh.getAverageSpeed()).toBe(0);
            expect(fresh.getRemainingTime()).toBe(0);
            expect(fresh.getDownloadedPercent()).toBe(0);
            expect(TransfersUtils.listTimeText(fresh)).toBe('-/- remaining for download');
        });

        it('counts the last part of a second as a second, and nothing left as no time', function () {
            // 100 MB/s on average with 30 MB to go.
            var fast = make({ elapsedMSecs: 1000, files: { a: { totalBytes: 130e6, transferredBytes: 100e6 } } });
            expect(fast.getRemainingTime()).toBe(1000);
            expect(TransfersUtils.listTimeText(fast)).toBe('1 second remaining for download');
            var done = make({ elapsedMSecs: 1000, files: { a: { totalBytes: 100e6, transferredBytes: 100e6 } } });
            expect(done.getRemainingTime()).toBe(0);
        });

        it('counts a media-library other side as complete', function () {
            expect(make({ sender: 'library@morvanta' }).getRemoteStatus()).toBe('complete');
            expect(make({ recipients: { 'projects@morvanta': { remoteStatus: 'pending' } } }, 'uploads')
                .getRemoteStatus()).toBe('complete');
            expect(make().getRemoteStatus()).toBe('running');
        });

        it('holds each file and each other side once: the map\'s own, its amounts as numbers', function () {
            var report = { md: { Format: 'MPEG-4' } };
            var files = function () {
                return { 'a.bin': { fileName: '/home/ann/a.bin', totalBytes: '1000', transferredBytes: 400,
                                    bucketId: 'eu-west-1', fileMetadata: report } };
            };
            var downloadMap = transferFixtures.map({ files: files() });
            var incoming = TransfersUtils.prepare(downloadMap, '7', 'downloads');
            expect(incoming.files[0]).toBe(downloadMap.files['a.bin']);
            expect(incoming.files[0].totalBytes).toBe(1000);
            expect(incoming.files[0].metaData).toBe(report);
            expect(incoming.remoteInfo).toBe(downloadMap.remoteInfo);
            var uploadMap = transferFixtures.map({ files: files() });
            var outgoing = TransfersUtils.prepare(uploadMap, '8', 'uploads');
            expect(outgoing.files[0]).toBe(uploadMap.files['a.bin']);
            expect(outgoing.recipients).toBe(uploadMap.recipients);
        });

        it('packs the engine map with the page status and version under its path', function () {
            var t = make({ status: 'running', files: {
                'a.bin': { fileName: '/home/ann/a.bin', totalBytes: 1000, transferredBytes: 400, bucketId: 'eu-west-1',
                           fileMetadata: { md: { Format: 'MPEG-4' } } },
                'b.bin': { fileName: '/home/ann/b.bin', totalBytes: 1000, transferredBytes: 100 } } });
            t.status = 'pausing';
            t.files[0].transferredBytes = 0;
            var body = TransfersUtils.pack(t, 'downloads/7');
            expect(Object.keys(body)).toEqual(['downloads/7']);
            expect(body['downloads/7'].status).toBe('paused');
            expect(body['downloads/7']._).toEqual({ version: 3 });
            // Each file as the engine sent it, with the page's progress and nothing of the view's.
            expect(body['downloads/7'].files).toEqual({
                'a.bin': { fileName: '/home/ann/a.bin', totalBytes: 1000, transferredBytes: 0, bucketId: 'eu-west-1',
                           fileMetadata: { md: { Format: 'MPEG-4' } } },
                'b.bin': { fileName: '/home/ann/b.bin', totalBytes: 1000, transferredBytes: 100 } });
            expect(body['downloads/7'].backendId).toBeUndefined();
            // A copy: what the page changes later is not in the body it sent.
            t.files[1].transferredBytes = 0;
            expect(body['downloads/7'].files['b.bin'].transferredBytes).toBe(100);
        });
    });

    describe('texts', function () {
        it('writes the list time', function () {
            [[65000, '1:05'], [3605000, '1:00:05'], [0, '-/-'], [500, '~1 second'], [1000, '1 second'],
             [59000, '59 seconds'], [2 * 86400000 + 3 * 3600000, '2:03:00:00'], [NaN, '-/-'], [Infinity, '-/-'],
             ['soon', '-/-'], [-5, '-/-']].forEach(function (c) {
                expect(TransfersUtils.formatRemainingTime(c[0])).withContext('for ' + c[0]).toBe(c[1]);
            });
        });

        it('writes the details time', function () {
            [[86400000 + 2 * 3600000 + 5000, '1d 2h 5s'], [400, '~1 second'], [0, '-/-'], [Infinity, '-/-'],
             [61000, '1m 1s']].forEach(function (c) {
                expect(TransfersUtils.formatDetailsTime(c[0])).withContext('for ' + c[0]).toBe(c[1]);
            });
        });

        it('names the status from both sides', function () {
            [[{ status: 'complete', remoteInfo: { remoteStatus: 'complete' } }, 'downloads', 'Received'],
             [{ status: 'complete', recipients: { b: { remoteStatus: 'complete' } } }, 'uploads', 'Delivered'],
             [{ status: 'complete', remoteInfo: { remoteStatus: 'canceled' } }, 'downloads', 'Upload Cancelled'],
             [{ status: 'rejected', recipients: { b: { remoteStatus: 'rejected' } } }, 'uploads', 'Download Rejected'],
             [{ status: 'complete', remoteInfo: { remoteStatus: 'running' } }, 'downloads', 'Download Complete'],
             [{ status: 'failed' }, 'downloads', 'Download Failed'],
             // A recipient's failure is no end of the upload: its row never tells of it.
             [{ status: 'complete', recipients: { b: { remoteStatus: 'failed' } } }, 'uploads', 'Upload Complete'],
             [{ status: 'rejected', recipients: { b: { remoteStatus: 'failed' } } }, 'uploads', 'Upload Rejected'],
             [{ status: 'complete', remoteInfo: { remoteStatus: 'failed' } }, 'downloads', 'Upload Failed'],
             [{ status: 'canceled' }, 'uploads', 'Upload Cancelled'],
             [{ status: 'paused' }, 'uploads', 'Paused'],
             [{ status: 'pending' }, 'downloads', 'Pending'],
             [{ status: 'running' }, 'downloads', 'TIME'],
             // A download with every byte says what it still does before it is received.
             [{ status: 'running', fileCheck: 'checking' }, 'downloads', 'Checking the received files'],
             [{ status: 'running', fileCheck: 'awaitingSender' }, 'downloads', 'Waiting for the sender\'s checksums'],
             [{ status: 'running', fileCheck: '' }, 'downloads', 'TIME'],
             [{ status: 'paused', fileCheck: 'checking' }, 'downloads', 'Paused'],
             [{ status: 'complete', fileCheck: 'checking', remoteInfo: { remoteStatus: 'complete' } }, 'downloads', 'Received'],
             // Received without the sender's checksums of some files.
             [{ status: 'complete', fileCheck: 'unchecked', remoteInfo: { remoteStatus: 'complete' } }, 'downloads', 'Received, not checked'],
             [{ status: 'complete', fileCheck: 'unchecked', remoteInfo: { remoteStatus: 'paused' } }, 'downloads', 'Download Complete, not checked'],
             [{ status: 'running', fileCheck: 'unchecked' }, 'downloads', 'TIME'],
             // Aside in the queue while it waits for them: it says so, not plain Queued.
             [{ status: 'queued', fileCheck: 'awaitingSender' }, 'downloads', 'Waiting for the sender\'s checksums'],
             [{ status: 'queued', fileCheck: '' }, 'downloads', 'Queued'],
             [{ status: 'queued', fileCheck: 'checking' }, 'downloads', 'Queued'],
             // A late checksum that the received file did not match.
             [{ status: 'complete', fileCheck: 'mismatch', remoteInfo: { remoteStatus: 'complete' } }, 'downloads', 'Received, checksum mismatch'],
             [{ status: 'complete', fileCheck: 'mismatch', remoteInfo: { remoteStatus: 'paused' } }, 'downloads', 'Download Complete, checksum mismatch']
            ].forEach(function (c) {
                expect(TransfersUtils.getStatusOrTimeFromTransfer(make(c[0], c[1]), 'TIME')).withContext(JSON.stringify(c[0])).toBe(c[2]);
            });
        });

        it('gives the reason of a failed transfer, and of nothing else', function () {
            var reason = 'The transfer could not be offered to bob@example.com: it has too many files';
            [[{ status: 'failed', errorString: reason }, 'uploads', reason],
             [{ status: 'failed', errorString: '  ' }, 'downloads', ''],
             [{ status: 'failed' }, 'downloads', ''],
             [{ status: 'complete', errorString: reason }, 'uploads', ''],
             [{ status: 'running', errorString: 'a part timed out' }, 'uploads', '']].forEach(function (c) {
                expect(TransfersUtils.failureReason(make(c[0], c[1]))).withContext(JSON.stringify(c[0])).toBe(c[2]);
            });
        });

        it('says under a received download which names its files took beside their own, and keeps a failure\'s reason', function () {
            var saved = 'Saved as "same (1).bin": its own name was taken';
            [[{ status: 'complete', savedAs: saved }, 'downloads', saved],
             [{ status: 'complete', savedAs: '' }, 'downloads', ''],
             [{ status: 'running', savedAs: saved }, 'downloads', ''],
             [{ status: 'failed', errorString: 'cannot put "b.bin" in place: Is a directory', savedAs: saved }, 'downloads',
              'cannot put "b.bin" in place: Is a directory']].forEach(function (c) {
                expect(TransfersUtils.noteText(make(c[0], c[1]))).withContext(JSON.stringify(c[0])).toBe(c[2]);
            });
        });

        it('names each other side in the details view', function () {
            var t = make({ recipients: { b: { remoteStatus: 'canceled' }, c: { remoteStatus: 'running' } } }, 'uploads');
            expect(TransfersUtils.formatRemoteStatus(t, 'b', 'T')).toBe('Cancelled');
            expect(TransfersUtils.formatRemoteStatus(t, 'c', 'T')).toBe('T');
            t.status = 'failed';
            expect(TransfersUtils.formatRemoteStatus(t, 'c', 'T')).toBe('Failed');
        });

        it('says of a recipient who has not reported yet just that, never the engine\'s word for no status', function () {
            // The engine names its "no status yet" (id 255) "***invalid***".
            [{ remoteStatus: '***invalid***', remoteStatusID: 255 }, { remoteStatus: '' }, {}, { remoteStatus: 'later' }]
                .forEach(function (info) {
                    var t = make({ recipients: { b: info } }, 'uploads');
                    expect(TransfersUtils.formatRemoteStatus(t, 'b', 'T')).withContext(JSON.stringify(info)).toBe('No report yet');
                });
            var unknown = make({ recipients: { b: { remoteStatus: 'pending' } } }, 'uploads');
            expect(TransfersUtils.formatRemoteStatus(unknown, 'nobody', 'T')).toBe('No report yet');
            expect(TransfersUtils.formatRemoteStatus(unknown, 'b', 'T')).toBe('Pending');
        });
    });

    describe('filter and counts', function () {
        var TransfersFilter;
        beforeEach(inject(function (_TransfersFilter_) { TransfersFilter = _TransfersFilter_; }));

        function list() {
            return [make({ uniqueID: 'a', name: 'Alpha', status: 'failed', started: 1 }),
                    make({ uniqueID: 'b', name: 'beta', status: 'running', started: 3 }),
                    make({ uniqueID: 'c', name: 'Gamma', status: 'queued', started: 2 }),
                    make({ uniqueID: 'd', name: 'alphabet', status: 'failed', started: 4 })];
        }

        it('keeps the status (ignoring case) and the search text, newest first', function () {
            var ids = function (l) { return l.map(function (t) { return t.id; }); };
            expect(ids(TransfersFilter.apply(list(), '', ''))).toEqual(['d', 'b', 'c', 'a']);
            expect(ids(TransfersFilter.apply(list(), 'running', ''))).toEqual(['b']);
            expect(ids(TransfersFilter.apply(list(), 'FAILED', 'ALPHA'))).toEqual(['d', 'a']);
        });

        it('counts per entry, with "In progress" only for running transfers', function () {
            var labels = TransfersFilter.entries('download', list()).map(function (e) { return e.label; });
            expect(labels).toEqual(['All incoming transfers (4)', 'Failed (2)', 'In progress (1)', 'Paused (0)',
                                    'Completed (0)', 'Cancelled (0)', 'Rejected (0)', 'Pending (0)']);
            var outgoing = TransfersFilter.entries('upload', list().slice(1, 3));
            expect(outgoing[0].label).toBe('All outgoing transfers (2)');
            expect(outgoing[1].label).toBe('Failed (0)');
            expect(outgoing.length).toBe(7);
        });
    });
});
