describe('upload requests from links', function () {
    var $rootScope, $location, cache;

    beforeEach(module('hv.Main'));
    beforeEach(inject(function (_$rootScope_, _$location_, SendFileCacheService) {
        $rootScope = _$rootScope_;
        $location = _$location_;
        cache = SendFileCacheService;
        hvFake.ui.isLoggedIn = true;
    }));

    function answerDestinations() {
        hvFake.services.last('createK7GetDestinationsRequest').answer({ destinations: [
            { id: 'projects@morvanta', name: 'Projects', agencies: [{ id: 'ag-1' }] }] });
        $rootScope.$digest();
    }
    var record = { isFile: true, relpath: 'clip.mov', filesize: 4096, filepath: '/home/ann/clip.mov' };

    it('puts the files the native side read into the send list and opens the ordinary send view', function () {
        hvFake.ui.collectFileInfos.returns([record]);
        var updates = 0;
        $rootScope.$on('sendfile/files/update', function () { updates += 1; });
        hvFake.ui.uploadFields.emit({ files: ['/home/ann/clip.mov'], alreadyProcessed: true }, false);
        $rootScope.$digest();
        answerDestinations();
        expect(hvFake.ui.collectFileInfos.calls).toEqual([[['/home/ann/clip.mov']]]);
        expect(cache.loadFiles()).toEqual([record]);
        expect(updates).toBe(1);
        // No K7 ids: nothing looked up, no "Access forbidden".
        expect(hvFake.services.made('createK7GetProjectRequest').length).toBe(0);
        expect(hvFake.services.made('createK7GetFolderRequest').length).toBe(0);
        expect($location.path()).toBe('/sendfile/');
    });

    it('opens the K7 folder a link names, with its files', function () {
        hvFake.ui.collectFileInfos.returns([record]);
        hvFake.ui.uploadFields.emit({ files: ['/home/ann/clip.mov'], projectid: 'p-1', folderid: 'f-1' }, false);
        $rootScope.$digest();
        answerDestinations();
        hvFake.services.last('createK7GetProjectRequest').answer({ id: 'p-1', name: 'Harbour', agencyId: 'ag-1' });
        hvFake.services.last('createK7GetFolderRequest').answer({ id: 'f-1', name: 'Rushes' });
        $rootScope.$digest();
        expect(cache.loadFiles()).toEqual([record]);
        var json = angular.fromJson(decodeURIComponent($location.path().replace('/sendfile/', '')));
        expect(json.to).toBe('projects@morvanta');
        expect(json.destination.folder.name).toBe('Rushes');
    });

    it('waits for the K7 destinations of a request that arrives before the sign-in', inject(function (DestinationsService) {
        hvFake.ui.isLoggedIn = false;
        hvFake.ui.uploadFields.emit({}, false);
        $rootScope.$digest();
        expect($location.path()).toBe('');
        hvFake.ui.isLoggedIn = true;
        DestinationsService.getK7Destination();
        answerDestinations();
        expect($location.path()).toBe('/sendfile/');
    }));
});
