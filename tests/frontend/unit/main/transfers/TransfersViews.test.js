describe('the transfers views', function () {
    var $rootScope, $controller, TransfersUtils;

    beforeEach(module('hv.Templates', 'hv.Main'));
    beforeEach(inject(function (_$rootScope_, _$controller_, _TransfersUtils_) {
        $rootScope = _$rootScope_;
        $controller = _$controller_;
        TransfersUtils = _TransfersUtils_;
    }));

    function incoming(files) {
        return TransfersUtils.prepare(transferFixtures.map({ files: files }), '7', 'downloads');
    }

    it('"Browse files" shows a single file itself, and the folder of the first of several', function () {
        var scope = $rootScope.$new();
        $controller('TransfersDetailsCtrl', { $scope: scope, $stateParams: { id: '{u-1}' } });
        scope.transfer = incoming({ a: { fileName: '/home/bob/Downloads/clip.mov', totalBytes: 1 } });
        scope.browseFiles();
        scope.transfer = incoming({ a: { fileName: '/home/bob/Downloads/Shoot/day1/a.mov', totalBytes: 1 },
                                    b: { fileName: '/home/bob/Downloads/Shoot/b.mov', totalBytes: 1 } });
        scope.browseFiles();
        expect(hvFake.ui.browsePath.calls).toEqual([['/home/bob/Downloads/clip.mov'], ['/home/bob/Downloads/Shoot/day1']]);
    });

    it('a mouse-up with the list scrolled away from its rows scrolls back to the first row built',
       inject(function (TransfersListController, TransfersTabsService) {
        var scope = $rootScope.$new();
        TransfersListController(scope, 'upload');
        scope.items = new Array(30);
        scope.onScroll(143 * 10 + 20);
        expect(scope.first).toBe(10);
        expect(scope.snapBack(143 * 10 + 20)).toBeNull();
        // While searching, the outgoing list keeps its window where it is.
        TransfersTabsService.updateSearch('clip');
        scope.onScroll(0);
        expect(scope.first).toBe(10);
        expect(scope.snapBack(0)).toBe(1430);
        expect(scope.snapBack(143 * 17)).toBe(1430);
        expect(scope.snapBack(143 * 15)).toBeNull();
    }));

    // A directive that brings its own element (an image, a link) cannot live on an image or
    // another element without content: the browser never draws what it puts inside.
    it('no template puts a directive with content of its own on an empty element', inject(function ($templateCache, $injector) {
        var empty = ['IMG', 'INPUT', 'BR', 'HR', 'SOURCE', 'AREA', 'EMBED', 'TRACK', 'WBR', 'COL'];
        var misplaced = [];
        function directiveName(attribute) {
            return attribute.replace(/^(x|data)[-:_]/, '').replace(/[-:_]+(.)/g, function (all, letter) {
                return letter.toUpperCase();
            });
        }
        angular.module('hv.Templates').requires.forEach(function (name) {
            var holder = document.createElement('div');
            holder.innerHTML = $templateCache.get(name);
            Array.prototype.forEach.call(holder.querySelectorAll('*'), function (element) {
                if (empty.indexOf(element.tagName) < 0)
                    return;
                Array.prototype.forEach.call(element.attributes, function (attribute) {
                    var directive = directiveName(attribute.name) + 'Directive';
                    if (!$injector.has(directive))
                        return;
                    $injector.get(directive).forEach(function (definition) {
                        if (definition.template || definition.templateUrl)
                            misplaced.push(name + ': <' + element.tagName.toLowerCase() + ' ' + attribute.name + '>');
                    });
                });
            });
        });
        expect(misplaced).toEqual([]);
    }));

    // Every push of a running transfer brings its file maps anew: with a row per file, each push
    // built 20,000 rows again, each asking the program for its icon, and the rows in view never
    // got theirs.
    it('the details of thousands of files build the rows in view, and a push of the transfer keeps them',
       inject(function ($compile, $templateCache) {
        function many() {
            var files = {};
            for (var i = 0; i < 20000; i++)
                files['f' + i] = { fileName: '/home/bob/Downloads/Scans/scan_' + i + '.png', totalBytes: 1 };
            return incoming(files);
        }
        var scope = $rootScope.$new();
        var element = $compile('<div>' + $templateCache.get('transfers.DetailsLayout.tpl.html')
            .replace(' ng-controller="TransfersDetailsCtrl"', '') + '</div>')(scope);
        document.body.appendChild(element[0]);
        scope.sections = { files: true };
        scope.remoteRows = [];
        scope.transfer = many();
        scope.$digest();
        var rows = element[0].querySelectorAll('.details-file');
        expect(rows.length).toBeGreaterThan(3);
        expect(rows.length).toBeLessThan(60);
        expect(hvFake.shell.getFileIcon.calls[0][0]).toBe('/home/bob/Downloads/Scans/scan_0.png');
        var asked = hvFake.shell.getFileIcon.calls.length;
        expect(asked).toBe(rows.length);

        scope.transfer = many();
        scope.$digest();
        expect(element[0].querySelectorAll('.details-file')[0]).toBe(rows[0]);
        expect(hvFake.shell.getFileIcon.calls.length).toBe(asked);
        element.remove();
    }));

    it('the details show the chat link of the other side', inject(function ($compile, $templateCache) {
        var scope = $rootScope.$new();
        scope.transfer = incoming();
        var element = $compile('<div>' + $templateCache.get('transfers.DetailsLayout.tpl.html')
            .replace(' ng-controller="TransfersDetailsCtrl"', '') + '</div>')(scope);
        scope.transfer = incoming();
        scope.remoteRows = [];
        scope.sections = { others: true, files: true };
        scope.$digest();
        var link = element[0].querySelector('.details-section .hv-chat-indicator');
        expect(link).not.toBeNull();
        expect(link.textContent).toContain('Chat');
    }));
    // A download with every byte that checks them, or waits for the sender's checksums, says so
    // in its row and its details, with its amount and without a speed of nothing.
    it('a download whose files are checked says so instead of a time and a speed', inject(function ($compile, $templateCache, $httpBackend) {
        $httpBackend.whenGET(/./).respond(200, {});
        var files = { a: { fileName: '/home/bob/Downloads/E2.bin', totalBytes: 5368709120, transferredBytes: 5368709120 } };
        var list = $compile('<div>' + $templateCache.get('transfers.List.tpl.html') + '</div>')($rootScope.$new());
        var scope = list.scope();
        scope.statusText = function (t) { return TransfersUtils.getStatusOrTimeFromTransfer(t, TransfersUtils.listTimeText(t)); };
        scope.otherSide = scope.otherSideAccount = function () { return ''; };
        scope.reasonText = TransfersUtils.failureReason;
        [['checking', 'Checking the received files'], ['awaitingSender', 'Waiting for the sender\'s checksums']]
            .forEach(function (c) {
                var download = TransfersUtils.prepare(transferFixtures.map({
                    status: 'running', fileCheck: c[0], transferSpeed: 0, files: files }), '7', 'downloads');
                scope.rows = [download];
                scope.$digest();
                var row = list[0].querySelector('.transfer-info');
                expect(row.querySelector('.transfer-status').textContent).toBe(c[1]);
                expect(row.querySelector('.transfer-amount').textContent.replace(/\s+/g, ' ').trim()).toBe('5.0GB / 5.0GB');
                expect(row.textContent).not.toContain('remaining');
                expect(row.textContent).not.toContain('B/s');
            });

        var details = $rootScope.$new();
        $controller('TransfersDetailsCtrl', { $scope: details, $stateParams: { id: '{u-1}' } });
        var element = $compile('<div>' + $templateCache.get('transfers.DetailsLayout.tpl.html')
            .replace(' ng-controller="TransfersDetailsCtrl"', '') + '</div>')(details);
        details.transfer = TransfersUtils.prepare(transferFixtures.map({
            status: 'running', fileCheck: 'awaitingSender', files: files }), '7', 'downloads');
        details.remoteRows = [];
        details.$digest();
        expect(element[0].querySelector('.details-time').textContent).toBe('Waiting for the sender\'s checksums');
        expect(element[0].querySelector('.details-unchecked')).toBeNull();

        // Received without the sender's checksums: its row and its details say it was not checked.
        var unchecked = TransfersUtils.prepare(transferFixtures.map({
            status: 'complete', fileCheck: 'unchecked', remoteInfo: { remoteStatus: 'complete' }, files: files }), '7', 'downloads');
        scope.rows = [unchecked];
        scope.$digest();
        expect(list[0].querySelector('.transfer-info .transfer-status').textContent).toBe('Received, not checked');
        details.transfer = unchecked;
        details.$digest();
        expect(element[0].querySelector('.details-unchecked').textContent)
            .toBe('The sender did not give the checksums: the received files were not checked.');

        // Aside in the queue while it waits for them.
        scope.rows = [TransfersUtils.prepare(transferFixtures.map({
            status: 'queued', fileCheck: 'awaitingSender', files: files }), '7', 'downloads')];
        scope.$digest();
        expect(list[0].querySelector('.transfer-info .transfer-status').textContent).toBe('Waiting for the sender\'s checksums');

        // Checked against a checksum that came late, and not matched: the row and the details
        // say so and name the file, which was kept.
        var note = '"E2.bin" does not match the sender\'s checksum: the file is kept as received';
        var mismatch = TransfersUtils.prepare(transferFixtures.map({
            status: 'complete', fileCheck: 'mismatch', checksumMismatch: note,
            remoteInfo: { remoteStatus: 'complete' }, files: files }), '7', 'downloads');
        scope.reasonText = TransfersUtils.noteText;
        scope.rows = [mismatch];
        scope.$digest();
        expect(list[0].querySelector('.transfer-info .transfer-status').textContent).toBe('Received, checksum mismatch');
        expect(list[0].querySelector('.transfer-info .transfer-reason').textContent).toBe(note);
        details.transfer = mismatch;
        details.$digest();
        expect(element[0].querySelector('.details-reason').textContent).toBe(note);
        expect(element[0].querySelector('.details-unchecked')).toBeNull();
    }));

    // The messaging client would not carry the offer: the upload failed, and its row and its
    // details say why; a recipient refused beside one that goes on is named with its own reason.
    it('a failed upload shows its reason in its row and its details', inject(function ($compile, $templateCache, $httpBackend) {
        $httpBackend.whenGET(/./).respond(200, {});
        var reason = 'The transfer could not be offered to bob@example.com: it has too many files for one message';
        var upload = TransfersUtils.prepare(transferFixtures.map({
            status: 'failed', errorString: reason,
            recipients: { 'bob\\40example.com@halvoren.com': { remoteStatus: 'failed', remoteErrorString: reason } }
        }), '3', 'uploads');
        var scope = $rootScope.$new();
        var list = $compile('<div>' + $templateCache.get('transfers.List.tpl.html') + '</div>')(scope);
        scope.rows = [upload];
        scope.statusText = function (t) { return TransfersUtils.getStatusOrTimeFromTransfer(t, 'TIME'); };
        scope.otherSide = scope.otherSideAccount = function () { return ''; };
        scope.reasonText = TransfersUtils.failureReason;
        scope.$digest();
        expect(list[0].querySelector('.transfer-status').textContent).toBe('Upload Failed');
        expect((list[0].querySelector('.transfer-reason') || {}).textContent).toBe(reason);

        var details = $rootScope.$new();
        $controller('TransfersDetailsCtrl', { $scope: details, $stateParams: { id: '{u-1}' } });
        var element = $compile('<div>' + $templateCache.get('transfers.DetailsLayout.tpl.html')
            .replace(' ng-controller="TransfersDetailsCtrl"', '') + '</div>')(details);
        details.transfer = upload;
        details.remoteRows = upload.getRemoteAccounts().map(function (account) { return { account: account, status: 'Failed' }; });
        details.$digest();
        expect((element[0].querySelector('.details-reason') || {}).textContent).toBe(reason);

        // Two recipients, one refused: the upload goes on, the refused one says why.
        var two = TransfersUtils.prepare(transferFixtures.map({
            status: 'running',
            recipients: { 'bob\\40example.com@halvoren.com': { remoteStatus: 'failed', remoteErrorString: reason },
                          'cy\\40example.com@halvoren.com': { remoteStatus: 'running' } }
        }), '4', 'uploads');
        details.transfer = two;
        details.remoteRows = two.getRemoteAccounts().map(details.remoteRow);
        details.$digest();
        expect(element[0].querySelector('.details-reason')).toBeNull();
        var reasons = Array.prototype.map.call(element[0].querySelectorAll('.details-others tr'), function (row) {
            var cell = row.querySelector('.details-other-reason');
            return cell ? cell.textContent : '';
        });
        expect(reasons).toEqual(['', reason, '']);
    }));
});
