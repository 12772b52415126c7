describe('the application', function () {
    var $rootScope, $location, $state, $timeout, $httpBackend;

    function start(loggedIn) {
        hvFake.ui.isLoggedIn = loggedIn;
        module('hv');
        inject(function (_$rootScope_, _$location_, _$state_, _$timeout_, _$httpBackend_) {
            $rootScope = _$rootScope_;
            $location = _$location_;
            $state = _$state_;
            $timeout = _$timeout_;
            $httpBackend = _$httpBackend_;
        });
        // The sidebar's icons come through the request layer.
        $httpBackend.whenGET(/^shell:\/images\//).respond(200, '<svg xmlns="http://www.w3.org/2000/svg"></svg>');
    }
    function go(path) {
        $location.path(path);
        $rootScope.$digest();
    }

    it('starts the push pipeline and lets the shell sign in, on the sign-in view while signed out', function () {
        start(false);
        $rootScope.$digest();
        expect(hvFake._xhrBridge.registerWindow.calls).toEqual([['UNIQUE_ID_MAIN_APP']]);
        expect(hvFake._xhrBridge.responsePushToFrontend.listenerCount()).toBe(1);
        expect(hvFake.shell.jsSignInReady.calls.length).toBe(1);
        expect($state.current.name).toBe('login');
        // The sign-in view fixes the window at 580 x 623.
        expect(hvFake.ui.resizeMainWindow.calls).toContain([580, 623]);
    });

    it('sends an unknown address to the send view, and the bare sections to their first tab', function () {
        start(true);
        [['/foo', '/sendfile/', 'main.sendfile.views'],
         ['/transfers', '/transfers/incoming', 'main.transfers.list.incoming'],
         ['/settings', '/settings/system', 'main.settings.tabs.system'],
         ['/chats/contact/bob', '/chats/contact/bob', 'main.chats.contact']].forEach(function (row) {
            go(row[0]);
            expect($location.path()).toBe(row[1]);
            expect($state.current.name).toBe(row[2]);
        });
    });

    it('adds the shell prefix to every page request', function () {
        start(true);
        inject(function ($http) {
            var answer = null;
            $httpBackend.expectGET('shell:/settings').respond(200, { settings: 1 });
            $http.get('settings').then(function (response) { answer = response.data; });
            $httpBackend.flush();
            expect(answer).toEqual({ settings: 1 });
        });
    });

    it('keeps strict contextual escaping on', function () {
        start(true);
        inject(function ($sce) {
            expect($sce.isEnabled()).toBe(true);
        });
    });
});
