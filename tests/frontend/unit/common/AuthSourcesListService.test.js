describe('AuthSourcesListService', function () {
    var service, $rootScope;
    var halvoren = { _id: 'src-1', shortId: 'halvoren', name: 'halvoren', title: 'Halvoren', allowLogin: true, disabled: [] };
    var agency = { _id: 'src-2', shortId: 'acme', name: 'acme', title: 'ACME', allowLogin: true,
                   disabled: ['upload', 'tests'] };
    var browser = { _id: 'src-3', shortId: 'Keycloak', name: 'kc', title: 'Browser', allowLogin: false,
                    disabled: ['upload', 'download'] };

    beforeEach(module('hv.Common'));
    beforeEach(inject(function (AuthSourcesListService, _$rootScope_) {
        service = AuthSourcesListService;
        $rootScope = _$rootScope_;
    }));

    function load(list) {
        hvFake.services.getAuthSourcesListRequest.returns(list);
        var copy = null;
        service.refresh().then(function (sources) { copy = sources; });
        $rootScope.$digest();
        return copy;
    }

    it('keeps every source and offers those that allow sign-in', function () {
        var copy = load([halvoren, agency, browser]);
        expect(copy.length).toBe(3);
        expect(service.getSources().map(function (s) { return s._id; })).toEqual(['src-1', 'src-2']);
        expect(load('not a list')).toEqual([]);
    });

    it('applies the restrictions of a single source before anybody signs in', function () {
        load([agency]);
        expect(service.isUploadEnabled()).toBe(false);
        expect(service.isTestsEnabled()).toBe(false);
        expect(service.isDownloadEnabled()).toBe(true);
        expect(service.getStartPath()).toBe('/transfers/incoming');
        expect(hvFake.ui.hideSend.calls).toEqual([[false], [true]]);
    });

    it('lifts the restrictions of another source, and of none, and ignores the browser provider\'s', function () {
        load([halvoren, agency, browser]);
        expect(service.isUploadEnabled()).toBe(true);
        service.initRestrictions('src-2', 'Keycloak');
        expect(service.isUploadEnabled()).toBe(false);
        expect(service.getStartPath()).toBe('/transfers/incoming');
        service.initRestrictions('src-3', 'Keycloak');
        expect(service.isDownloadEnabled()).toBe(true);
        service.initRestrictions('unknown', 'Keycloak');
        expect(service.isUploadEnabled()).toBe(false);
        service.clearRestrictions();
        expect(service.isUploadEnabled()).toBe(true);
        expect(service.isTestsEnabled()).toBe(true);
        expect(service.getStartPath()).toBe('/sendfile/');
        service.initRestrictions('src-1', 'Keycloak');
        expect(hvFake.ui.hideSend.calls.pop()).toEqual([false]);
    });
});
