describe('AuthService', function () {
    var AuthService, $rootScope, $location, $timeout, cleaned;

    beforeEach(module('hv.Common'));
    beforeEach(inject(function (_AuthService_, _$rootScope_, _$location_, _$timeout_, SystemCleanerService,
                                AuthSourcesListService) {
        AuthService = _AuthService_;
        $rootScope = _$rootScope_;
        $location = _$location_;
        $timeout = _$timeout_;
        cleaned = 0;
        SystemCleanerService.register('transfers', function () { cleaned += 1; });
        hvFake.services.getAuthSourcesListRequest.returns([
            { _id: 'src-1', shortId: 'halvoren', name: 'halvoren', allowLogin: true, disabled: [] },
            { _id: 'src-2', shortId: 'acme', name: 'acme', allowLogin: true, disabled: ['upload'] }]);
        AuthSourcesListService.refresh();
        $rootScope.$digest();
    }));

    // The shell undoes the "\40" of the login; an account's other escapes would reach it as typed text.
    it('hands the credentials to the shell with the first "@" escaped', function () {
        AuthService.login('ann@example.com@x', 'pw', true);
        AuthService.login('Mary.O\'Neil+home@sub.example.co.uk', 'pw', false);
        expect(hvFake.shell.jsSignInClicked.calls).toEqual([['ann\\40example.com@x', 'pw', true],
                                                           ['Mary.O\'Neil+home\\40sub.example.co.uk', 'pw', false]]);
    });

    it('rejects the pending sign-in with the shell\'s failure text and hides the splash', function () {
        var failed = null, broadcast = null;
        $rootScope.$on('auth/failed', function (event, text) { broadcast = text; });
        AuthService.login('ann@example.com', 'bad', false).then(null, function (text) { failed = text; });
        hvFake.shell.signInFailed.emit('Authentication failed');
        AuthService.authFail('Authentication failed');
        $rootScope.$digest();
        expect(failed).toBe('Authentication failed');
        expect(broadcast).toBe('Authentication failed');
        expect(AuthService.getAuthFailErrorMessage()).toBe('Authentication failed');
        expect(hvFake.ui.setSplashScreen.calls[0]).toEqual([false, false]);
    });

    it('on sign-in applies the source\'s restrictions, resolves, and goes to its start path', function () {
        var resolved = false;
        AuthService.authFail('earlier failure');
        AuthService.login('ann@example.com', 'pw', false).then(function () { resolved = true; });
        hvFake.ui.isLoggedIn = true;
        hvFake.ui.getSourceId.returns('src-2');
        AuthService.onAuthStateChange();
        $rootScope.$digest();
        expect(resolved).toBe(true);
        expect(AuthService.getAuthFailErrorMessage()).toBe('');
        expect($location.path()).toBe('/transfers/incoming');
        $timeout.flush();
        expect(hvFake.ui.setSplashScreen.calls.pop()).toEqual([false, false]);
    });

    it('on sign-out cleans up, lifts the restrictions and returns to the sign-in view 50 ms later', function () {
        inject(function (AuthSourcesListService) {
            AuthSourcesListService.initRestrictions('src-2', 'Keycloak');
            $location.path('/sendfile/');
            hvFake.ui.isLoggedIn = false;
            AuthService.onAuthStateChange();
            expect(cleaned).toBe(1);
            expect(AuthSourcesListService.isUploadEnabled()).toBe(true);
            $timeout.flush(49);
            expect($location.path()).toBe('/sendfile/');
            $timeout.flush(1);
            expect($location.path()).toBe('/login');
        });
    });

    // The views learn that the sign-in ends before the sign-in view replaces them, and before the
    // shell ends the requests still out, so that what those requests left unfinished ends quietly.
    [
        { name: 'the shell begins the sign-out', end: function () { AuthService.onRedirectToLogin(); } },
        { name: 'the signed-in state turns off', end: function () {
            hvFake.ui.isLoggedIn = false;
            AuthService.onAuthStateChange();
        } }
    ].forEach(function (row) {
        it('tells the views at once that the sign-in ends when ' + row.name, function () {
            var told = 0;
            $rootScope.$new().$on('auth/signingOut', function () { told += 1; });
            $location.path('/sendfile/');
            row.end();
            expect(told).toBe(1);
            expect($location.path()).toBe('/sendfile/');
        });
    });
});
