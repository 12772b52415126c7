describe('the progress ring', function () {
    beforeEach(module('hv.Main'));
    beforeEach(module('hv.Main.Transfers'));

    // A filtered shape that moves is blurred again for every frame, and the engine keeps each
    // result in its filter cache: a long transfer's ring grew the page's memory by 150 MB.
    it('draws without SVG filters while pushes move it', inject(function ($compile, $rootScope, TransfersFactory) {
        var scope = $rootScope.$new();
        function transfer(sent) {
            return TransfersFactory.create(transferFixtures.map({
                backendId: '1', type: 'upload', files: { 'a.bin': { fileName: '/a.bin', totalBytes: 1000, transferredBytes: sent } }
            }));
        }
        scope.transfer = transfer(0);
        var element = $compile('<div hv-progress-chart="transfer" width="110" height="110"></div>')(scope);
        scope.$digest();
        [100, 200, 300].forEach(function (sent) {
            scope.transfer = transfer(sent);
            scope.$digest();
        });
        expect(element[0].querySelector('.ring-local').textContent).toBe('30%');
        expect(element[0].querySelectorAll('filter, [filter]').length).toBe(0);
    }));
});
