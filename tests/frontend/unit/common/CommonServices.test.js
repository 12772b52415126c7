describe('the shared services', function () {
    beforeEach(module('hv.Common'));

    it('TimestampParser splits a duration and refuses what is not a number', inject(function (TimestampParser) {
        expect(TimestampParser.parse(86400000 + 3600000 + 60000 + 1000 + 1))
            .toEqual({ days: 1, hours: 1, minutes: 1, seconds: 1, millis: 1 });
        expect(TimestampParser.parse('3723004')).toEqual({ days: 0, hours: 1, minutes: 2, seconds: 3, millis: 4 });
        ['abc', null, undefined, NaN, Infinity].forEach(function (value) {
            expect(TimestampParser.parse(value)).toBeNull();
        });
    }));

    it('UtilsService converts accounts and e-mail addresses both ways and checks addresses',
       inject(function (UtilsService, APP_CONFIG) {
        var account = 'ann\\40example.com' + APP_CONFIG.JID_SUFFIX;
        expect(APP_CONFIG.JID_SUFFIX).toBe('@halvoren.com');
        expect(UtilsService.accountToEmail(account)).toBe('ann@example.com');
        expect(UtilsService.emailToAccount('ann@example.com')).toBe(account);
        [['ann@example.com', true], ['a.b@sub.example.org', true], ['"odd name"@example.com', true],
         ['ann@[10.0.0.1]', true], ['ann', false], ['ann@example', false], ['ann@@example.com', false],
         ['an n@example.com', false], ['', false]].forEach(function (row) {
            expect(UtilsService.validateEmail(row[0])).toBe(row[1]);
        });
    }));

    // The engine escapes every character a user part cannot hold, each time it occurs; the way
    // back undoes just those escapes, so an address comes back as it went.
    it('maps addresses to accounts and back with every reserved character escaped', inject(function (AccountAddress,
            UtilsService, HostEnv, ContactLookup, APP_CONFIG) {
        var SUFFIX = APP_CONFIG.JID_SUFFIX;
        [
            ['ann@example.com', 'ann\\40example.com'],
            ['projects@morvanta', 'projects\\40morvanta'],
            ['library@morvanta', 'library\\40morvanta'],
            ['Mary.O\'Neil+home@sub.example.co.uk', 'Mary.O\\27Neil+home\\40sub.example.co.uk'],
            ['"a b"@x.com', '\\22a\\20b\\22\\40x.com'],
            ['a&b@x.com', 'a\\26b\\40x.com'],
            ['a/b@x.com', 'a\\2fb\\40x.com'],
            ['"a:b"@x.com', '\\22a\\3ab\\22\\40x.com'],
            ['"<a>"@x.com', '\\22\\3ca\\3e\\22\\40x.com'],
            ['"a@b"@x.com', '\\22a\\40b\\22\\40x.com'],
            ['"a\\\\40b"@x.com', '\\22a\\5c\\5c40b\\22\\40x.com'],
            ['"a\\40b"@x.com', '\\22a\\5c40b\\22\\40x.com']
        ].forEach(function (row) {
            var email = row[0], account = row[1] + SUFFIX;
            expect(AccountAddress.emailToAccount(email)).toBe(account);
            expect(UtilsService.emailToAccount(email)).toBe(account);
            expect(AccountAddress.accountToEmail(account)).toBe(email);
            expect(UtilsService.accountToEmail(account)).toBe(email);
            expect(ContactLookup.readable(account)).toBe(email);
            expect(AccountAddress.accountToEmail(account.toLowerCase())).toBe(email.toLowerCase());
            hvFake.shell.kelboxUsername = row[1];
            expect(HostEnv.getKelboxUserEmail()).toBe(email);
        });
    }));

    it('DestinationsService asks once per sign-in and keeps destinations with agencies',
       inject(function (DestinationsService, SelectedDestinationService, SystemCleanerService, $rootScope) {
        hvFake.ui.isLoggedIn = true;
        var first = DestinationsService.getK7Destination();
        expect(DestinationsService.getK7Destination()).toBe(first);
        expect(hvFake.services.made('createK7GetDestinationsRequest').length).toBe(1);
        var contacts = null;
        first.then(function (list) { contacts = list; });
        hvFake.services.last('createK7GetDestinationsRequest').answer({ destinations: [
            { id: 'projects@morvanta', name: 'Projects', agencies: [{ id: 'ag-1' }] },
            { id: 'library@morvanta', name: 'Library', agencies: [] }] });
        $rootScope.$digest();
        expect(contacts.map(function (c) { return [c.name, c.account, c.online]; }))
            .toEqual([['Projects', 'projects\\40morvanta@halvoren.com', true]]);
        expect(SelectedDestinationService.getAvailableAgencies()).toEqual({ projects: [{ id: 'ag-1' }], library: [] });
        SystemCleanerService.cleanSystem();
        expect(DestinationsService.getK7Destination()).not.toBe(first);
        expect(hvFake.services.made('createK7GetDestinationsRequest').length).toBe(2);
        expect(SelectedDestinationService.getAvailableAgencies()).toEqual({ projects: [], library: [] });
    }));

    it('DestinationsService answers callers while signed out with the promise the first signed-in call settles',
       inject(function (DestinationsService, $rootScope) {
        hvFake.ui.isLoggedIn = false;
        var early = DestinationsService.getK7Destination();
        expect(DestinationsService.getK7Destination()).toBe(early);
        expect(hvFake.services.made('createK7GetDestinationsRequest').length).toBe(0);
        var contacts = null;
        early.then(function (list) { contacts = list; });
        hvFake.ui.isLoggedIn = true;
        expect(DestinationsService.getK7Destination()).toBe(early);
        expect(DestinationsService.getK7Destination()).toBe(early);
        expect(hvFake.services.made('createK7GetDestinationsRequest').length).toBe(1);
        hvFake.services.last('createK7GetDestinationsRequest').answer({ destinations: [
            { id: 'projects@morvanta', name: 'Projects', agencies: [{ id: 'ag-1' }] }] });
        $rootScope.$digest();
        expect(contacts.map(function (c) { return c.account; })).toEqual(['projects\\40morvanta@halvoren.com']);
    }));

    it('SelectedDestinationService finds an agency by id and hands out copies',
       inject(function (SelectedDestinationService) {
        SelectedDestinationService.setAvailableAgencies('projects', [{ id: 'a', name: 'A' }]);
        SelectedDestinationService.setAvailableAgencies('library', [{ id: 'b', name: 'B' }, { id: 'a', name: 'A2' }]);
        SelectedDestinationService.setSelectedAgencyId('a');
        expect(SelectedDestinationService.getSelectedAgency()).toEqual({ id: 'a', name: 'A' });
        SelectedDestinationService.setSelectedAgencyId('zz');
        expect(SelectedDestinationService.getSelectedAgency()).toEqual({});
        expect(function () { SelectedDestinationService.setSelectedAgencyId(7); }).toThrowError('Agency ID must be a string');
        SelectedDestinationService.setSelectedProject({ id: 'p' });
        SelectedDestinationService.getSelectedProject().id = 'changed';
        expect(SelectedDestinationService.getSelectedProject()).toEqual({ id: 'p' });
        SelectedDestinationService.setSelectedAgency({ id: 'b' });
        SelectedDestinationService.clearAllData();
        expect(SelectedDestinationService.getSelectedProject()).toBeNull();
        expect(SelectedDestinationService.getSelectedAgencyId()).toBe('b');
    }));

    it('SystemCleanerService runs the steps in order, each despite a failing one', inject(function (SystemCleanerService) {
        var ran = [];
        SystemCleanerService.register('contactRepository', function () { ran.push('repository'); });
        SystemCleanerService.register('sendfile', function () { throw new Error('broken cache'); });
        SystemCleanerService.register('transfers', function () { ran.push('transfers'); });
        SystemCleanerService.register('contacts', function () { ran.push('contacts'); });
        SystemCleanerService.cleanSystem();
        expect(ran).toEqual(['transfers', 'contacts', 'repository']);
        expect(function () { SystemCleanerService.register('nothing', angular.noop); }).toThrow();
    }));

    it('UpdateService tells a newer version, none, or the failure', inject(function (UpdateService, AuthSourcesListService,
                                                                                    $rootScope) {
        var results = [];
        function check() {
            UpdateService.checkUpdate().then(function (r) { results.push(r); }, function (e) { results.push('error: ' + e); });
        }
        [[202, '2.1.0'], [304, ''], [500, 'Service down']].forEach(function (row) {
            check();
            hvFake.services.last('createDACheckUpdateRequest').answer(row[0], row[1]);
            $rootScope.$digest();
        });
        expect(results).toEqual([{ newUpdates: true, version: '2.1.0' }, { newUpdates: false }, 'error: Service down']);
        hvFake.services.getAuthSourcesListRequest.returns([{ _id: 's', shortId: 's', allowLogin: true, disabled: ['update'] }]);
        AuthSourcesListService.refresh();
        $rootScope.$digest();
        check();
        $rootScope.$digest();
        expect(results.pop()).toEqual({ newUpdates: false });
        expect(hvFake.services.made('createDACheckUpdateRequest').length).toBe(3);
        expect(UpdateService.isNewUpdateAvailable()).toBe(false);
        UpdateService.onUpdateDownload(true, '2.1.0');
        expect(UpdateService.isNewUpdateAvailable()).toBe(true);
        expect(UpdateService.getUpdateVersionNumber()).toBe('2.1.0');
    }));

    it('LogUploadService tells its subscribers each state once per change', inject(function (LogUploadService, $rootScope) {
        var seen = [];
        LogUploadService.subscribe(function (status) { seen.push(status); });
        LogUploadService.uploadLogs();
        LogUploadService.uploadLogs();
        expect(hvFake.shell.uploadLogFiles.calls.length).toBe(1);
        hvFake.shell.logFilesUploadFinished.emit(11001, 'compression failed');
        $rootScope.$digest();
        expect(seen).toEqual([2, 2, 4]);
        expect(LogUploadService.checkLogUpload()).toBe(4);
    }));

    it('LoggedInUserService keeps the user, broadcasts changes and reports a refused update',
       inject(function (LoggedInUserService, $httpBackend, $rootScope) {
        var updates = 0, rejected = null;
        $rootScope.$on('loggedInUser/update', function () { updates += 1; });
        $httpBackend.expectGET('loggedInUser').respond(200, { loggedInUser: { online: true, _: { version: 3 } } });
        LoggedInUserService.getUser();
        $httpBackend.flush();
        expect(LoggedInUserService.isOnline()).toBe(true);
        $httpBackend.expectPUT('loggedInUser', { loggedInUser: { online: false, _: { version: 3 } } })
            .respond(200, { loggedInUser: { online: false, _: { version: 4 } } });
        LoggedInUserService.setOnlineStatus(false);
        $httpBackend.flush();
        expect(LoggedInUserService.getUserSync()._).toEqual({ version: 4 });
        $httpBackend.expectPUT('loggedInUser').respond(409, { _error: { message: 'Modification collision' } });
        LoggedInUserService.updateUser({ online: true }).then(null, function (r) { rejected = r.status; });
        $httpBackend.flush();
        expect(rejected).toBe(409);
        expect(updates).toBe(1);
    }));
});
