describe('the sidebar', function () {
    var $rootScope, $compile, $httpBackend;
    beforeEach(module('hv.Templates', 'hv.Main'));
    beforeEach(inject(function (_$rootScope_, _$compile_, _$httpBackend_) {
        $rootScope = _$rootScope_;
        $compile = _$compile_;
        $httpBackend = _$httpBackend_;
        $httpBackend.whenGET(/^images\//).respond(200, '<svg xmlns="http://www.w3.org/2000/svg"><script>window.hvOwned = 1</script><path onclick="x()" d="M0 0h1"/></svg>');
        // The views' own reads at start.
        $httpBackend.whenGET(/.*/).respond(200, {});
    }));

    function render() {
        var element;
        inject(function ($templateCache) {
            element = $compile('<div ng-controller="SidebarCtrl">' + $templateCache.get('main.tpl.html') + '</div>')($rootScope.$new());
        });
        $rootScope.$digest();
        return element;
    }
    function shown(element, selector) {
        return !angular.element(element[0].querySelector(selector)).hasClass('ng-hide');
    }

    it('hides the send item while the sign-in source disables sending, and shows it again', inject(function (AuthSourcesListService) {
        hvFake.services.getAuthSourcesListRequest.returns([{ _id: 's', shortId: 's', allowLogin: true, disabled: ['upload', 'p2p'] }]);
        AuthSourcesListService.refresh();
        var element = render();
        expect(shown(element, '.hv-menu-send')).toBe(false);
        expect(shown(element, '.hv-menu-contacts')).toBe(false);
        expect(hvFake.ui.hideSend.calls.pop()).toEqual([true]);
        AuthSourcesListService.clearRestrictions();
        $rootScope.$digest();
        expect(shown(element, '.hv-menu-send')).toBe(true);
    }));

    // As a page made anew after the sign-in: no push of the user came to its queue.
    it('reads the signed-in user when it starts without one', inject(function (LoggedInUserService) {
        spyOn(LoggedInUserService, 'setUserSync').and.callThrough();
        $httpBackend.expectGET('loggedInUser').respond(200, { loggedInUser: { online: true } });
        render();
        $httpBackend.flush();
        $httpBackend.verifyNoOutstandingExpectation();
        expect(LoggedInUserService.setUserSync).toHaveBeenCalledWith({ online: true });
    }));

    it('puts the icons inline without their scripts and shows the user\'s status and pending transfers', inject(function (LoggedInUserService, $timeout) {
        var element = render();
        $httpBackend.flush();
        var icon = element[0].querySelector('.hv-menu-send svg');
        expect(icon).not.toBeNull();
        expect(icon.querySelector('script')).toBeNull();
        expect(icon.querySelector('path').getAttribute('onclick')).toBeNull();
        expect(window.hvOwned).toBeUndefined();
        expect(element[0].querySelector('.hv-status-circle').className).toContain('status-offline');
        LoggedInUserService.setUserSync({ online: true });
        $timeout.flush();
        expect(element[0].querySelector('.hv-status-circle').className).toContain('status-online');
        $rootScope.$broadcast('transfers/incoming/update', [{ status: 'pending' }, { status: 'running' }, { status: 'pending' }]);
        $rootScope.$digest();
        expect(element[0].querySelector('.hv-menu-transfers .hv-badge').textContent).toBe('2');
        expect(shown(element, '.hv-menu-contacts .hv-badge')).toBe(false);
    }));
});
