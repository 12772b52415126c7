// A double-click as a mouse makes it: two clicks at one point of the page, the second (detail 2)
// on whatever is under the pointer once the first has acted, then a dblclick there. The page is
// inside the body's directive, as in the program.
describe('a double-click on the page', function () {
    var $rootScope, $compile, $timeout, $httpBackend, $templateCache, TransfersUtils;
    var fixture, sent;

    beforeEach(module('hv.Templates', 'hv.Main'));
    beforeEach(inject(function (_$rootScope_, _$compile_, _$timeout_, _$httpBackend_, _$templateCache_, _TransfersUtils_) {
        $rootScope = _$rootScope_;
        $compile = _$compile_;
        $timeout = _$timeout_;
        $httpBackend = _$httpBackend_;
        $templateCache = _$templateCache_;
        TransfersUtils = _TransfersUtils_;
        sent = [];
    }));
    afterEach(function () {
        if (fixture)
            fixture.remove();
        fixture = null;
    });

    // The markup inside the page's body directive, on top of the test page.
    function page(markup, scope) {
        fixture = $compile('<div hv-suppress-events style="position: fixed; left: 0; top: 0; width: 400px; height: 300px;' +
                           ' z-index: 10000; background: white;">' + markup + '</div>')(scope);
        document.body.appendChild(fixture[0]);
        scope.$digest();
        return fixture;
    }
    // Answers, timers and digests until nothing is left to do.
    function settle() {
        for (var round = 0; round < 20; round++) {
            var busy = false;
            try {
                $httpBackend.flush();
                busy = true;
            } catch (e) {
                if (!/No pending request/.test(e.message))
                    throw e;
            }
            try {
                $timeout.flush();
                busy = true;
            } catch (e) {
                if (!/No deferred tasks/.test(e.message))
                    throw e;
            }
            if (!busy)
                break;
        }
        $rootScope.$digest();
    }
    function mouse(type, x, y, detail) {
        var target = document.elementFromPoint(x, y);
        if (target)
            target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, detail: detail,
                                                        clientX: x, clientY: y, button: 0 }));
        return target;
    }
    // Double-clicks the middle of the element; the elements the two clicks landed on.
    function doubleClick(element) {
        var box = element.getBoundingClientRect();
        var x = box.left + box.width / 2, y = box.top + box.height / 2;
        var first = mouse('click', x, y, 1);
        settle();
        var second = mouse('click', x, y, 2);
        mouse('dblclick', x, y, 2);
        settle();
        return [first, second];
    }
    // What the page asked of the engine, in short: "PUT downloads/7 running".
    function recordRequests() {
        $httpBackend.whenGET('settings').respond(200, { settings: { hidePromptOnTransferRemoval: true, _: { version: 1 } } });
        $httpBackend.whenGET(/./).respond(200, {});
        $httpBackend.whenPOST('uploads').respond(function () {
            sent.push('POST uploads');
            return [200, {}];
        });
        $httpBackend.whenPUT(/^(up|down)loads\//).respond(function (method, url, data) {
            var status = angular.fromJson(data)[url].status;
            sent.push('PUT ' + url + ' ' + status);
            var answer = {};
            answer[url] = { status: status, _: { version: 9 } };
            return [200, answer];
        });
        $httpBackend.whenDELETE(/./).respond(function (method, url) {
            sent.push('DELETE ' + url);
            return [200, {}];
        });
    }
    function transfer(status, kind) {
        return TransfersUtils.prepare(transferFixtures.map({ status: status }), '7', kind);
    }
    function listMarkup() {
        return $templateCache.get('transfers.List.tpl.html');
    }
    function listScope(scope, rows) {
        scope.rows = rows;
        scope.items = rows;
        scope.statusText = function () { return ''; };
        scope.otherSide = scope.otherSideAccount = function () { return ''; };
        scope.reasonText = function () { return ''; };
        scope.open = angular.noop;
    }

    // The control whose place the first click gives to another: Send opens the outgoing list,
    // whose first row's Delete is where Send was (the user chose to be asked nothing); Accept,
    // Pause and Resume are followed by the control of the new status.
    it('acts once on the control the user clicked, and never on the one that took its place', inject(
        function (SendFileCacheService, LoggedInUserService, $location, $controller) {
            recordRequests();
            spyOn(LoggedInUserService, 'isOnline').and.returnValue(true);
            // Both at one place, as the send bar and the list's controls can be in the program.
            var overlap = '<style>.dbl-send .sf-send, .dbl-send .transfer-btn.delete { position: fixed; left: 40px;' +
                          ' top: 200px; width: 90px; height: 30px; }</style>';
            [['Send', function (scope) {
                SendFileCacheService.addItems([{ isFile: true, relpath: 'a.txt', filesize: 10, filepath: '/home/ann/a.txt' }]);
                $controller('SendFileCtrl', { $scope: scope });
                scope.sf.form.recipients = ['bob\\40example.com@halvoren.com'];
                listScope(scope, [transfer('complete', 'uploads')]);
                scope.view = function () { return $location.path() === '/transfers/outgoing' ? 'list' : 'send'; };
                page(overlap + '<div class="dbl-send"><div ng-if="view() === \'send\'">' +
                     $templateCache.get('sendfile.tpl.html') + '</div><div ng-if="view() === \'list\'">' + listMarkup() +
                     '</div></div>', scope);
                return fixture[0].querySelector('.sf-send');
             }, ['POST uploads']],
             ['Accept', function (scope) {
                 scope.transfer = transfer('pending', 'downloads');
                 page('<span hv-transfer-controls="transfer"></span>', scope);
                 return fixture[0].querySelector('.transfer-btn.accept');
             }, ['PUT downloads/7 running']],
             ['Pause', function (scope) {
                 scope.transfer = transfer('running', 'uploads');
                 page('<span hv-transfer-controls="transfer"></span>', scope);
                 return fixture[0].querySelector('.transfer-btn.pause');
             }, ['PUT uploads/7 paused']],
             ['Resume', function (scope) {
                 scope.transfer = transfer('paused', 'uploads');
                 page('<span hv-transfer-controls="transfer"></span>', scope);
                 return fixture[0].querySelector('.transfer-btn.resume');
             }, ['PUT uploads/7 running']]].forEach(function (row) {
                var name = row[0];
                sent = [];
                hvFake.ui.showMessageBox.calls = [];
                SendFileCacheService.clearCache();
                $location.path('/sendfile');
                var button = row[1]($rootScope.$new());
                var landed = doubleClick(button);
                // The fixture shows the case: the second click came down on another control.
                expect(landed[0].closest('button')).withContext(name).toBe(button);
                expect(landed[1] && landed[1].closest('button')).withContext(name).not.toBe(button);
                expect(landed[1] && landed[1].closest('button')).withContext(name).not.toBeNull();
                expect(sent).withContext(name).toEqual(row[2]);
                expect(hvFake.ui.showMessageBox.calls).withContext(name).toEqual([]);
                fixture.remove();
            });
        }));

    it('leaves single clicks, clicks by keys and the dblclick of the control both clicks were on alone', function () {
        var scope = $rootScope.$new();
        scope.n = { a: 0, b: 0, twice: 0, on: false, swapped: false, newTwice: 0 };
        page('<button class="a" ng-click="n.a = n.a + 1" ng-dblclick="n.twice = n.twice + 1">A</button>' +
             '<button class="b" style="margin-left: 40px" ng-click="n.b = n.b + 1">B</button>' +
             '<button class="toggle" style="margin-left: 40px" ng-click="n.on = !n.on">Toggle</button>' +
             '<div><button class="old" ng-if="!n.swapped" ng-click="n.swapped = true">Old</button>' +
             '<button class="new" ng-if="n.swapped" ng-dblclick="n.newTwice = n.newTwice + 1">New</button></div>', scope);
        function centre(selector) {
            var box = fixture[0].querySelector(selector).getBoundingClientRect();
            return [box.left + box.width / 2, box.top + box.height / 2];
        }
        // Quick single clicks on two controls, then one by a key (detail 0) on the first.
        mouse('click', centre('.a')[0], centre('.a')[1], 1);
        mouse('click', centre('.b')[0], centre('.b')[1], 1);
        fixture[0].querySelector('.a').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: 0 }));
        expect([scope.n.a, scope.n.b]).toEqual([2, 1]);
        // A double-click on a control that stays: one click, and its dblclick.
        doubleClick(fixture[0].querySelector('.a'));
        expect([scope.n.a, scope.n.twice]).toEqual([3, 1]);
        // A control that changes its meaning in place changes once.
        doubleClick(fixture[0].querySelector('.toggle'));
        expect(scope.n.on).toBe(true);
        // The dblclick of a control that the first click brought under the pointer is not its.
        var landed = doubleClick(fixture[0].querySelector('.old'));
        expect(landed[1].className).toContain('new');
        expect([scope.n.swapped, scope.n.newTwice]).toEqual([true, 0]);
    });
});
