describe('a refused send on the send screen', function () {
    var $scope, $rootScope, $timeout, $httpBackend, cache, Selected;
    var BOB = 'bob\\40example.com@halvoren.com';
    var REFUSAL = 'It has 400 files, more than one transfer to a person can carry (about 277 files like these).';
    function file(name) { return { isFile: true, relpath: name, filesize: 10, filepath: '/home/ann/' + name }; }

    beforeEach(module('hv.Main'));
    beforeEach(inject(function (_$rootScope_, _$timeout_, _$httpBackend_, $controller, SendFileCacheService,
                                SelectedDestinationService, LoggedInUserService) {
        $rootScope = _$rootScope_;
        $timeout = _$timeout_;
        $httpBackend = _$httpBackend_;
        cache = SendFileCacheService;
        Selected = SelectedDestinationService;
        spyOn(LoggedInUserService, 'isOnline').and.returnValue(true);
        cache.addItems([file('a.txt'), file('b.txt')]);
        $scope = $rootScope.$new();
        $controller('SendFileCtrl', { $scope: $scope });
        $controller('DnDCtrl', { $scope: $scope });
        $scope.sf.form.recipients = [BOB];
        $scope.$digest();
    }));

    function sendRefused() {
        $httpBackend.expectPOST('uploads').respond(409, { _error: { message: REFUSAL } });
        $scope.send();
        $timeout.flush();
        $httpBackend.flush();
        expect($scope.sf.error).toBe('The transfer could not be sent: ' + REFUSAL);
    }

    it('keeps its message while the same send stays on the screen', function () {
        sendRefused();
        $scope.sf.form.description = 'the same files again';
        $scope.$digest();
        expect($scope.sf.error).toContain(REFUSAL);
    });

    it('drops its message once the files, the recipient or the destination change', function () {
        [['Remove all, then other files', function () {
            $scope.removeAll();
            $scope.add([file('c.txt')]);
        }],
         ['one file removed', function () { $scope.remove($scope.sf.items[0]); }],
         ['files added', function () { $scope.add([file('d.txt')]); }],
         ['another recipient', function () { $scope.sf.form.recipients = ['projects@morvanta']; }],
         ['no recipient', function () { $scope.sf.form.recipients = []; }],
         ['a destination chosen', function () {
             Selected.setSelectedProject({ id: 'p-1', name: 'Harbour' });
         }]].forEach(function (change) {
            cache.removeAll();
            cache.addItems([file('a.txt'), file('b.txt')]);
            $scope.sf.reload();
            $scope.sf.form.recipients = [BOB];
            Selected.clearAllData();
            $scope.$digest();
            sendRefused();
            change[1]();
            $scope.$digest();
            expect($scope.sf.error).withContext(change[0]).toBe('');
        });
    });
});
