describe('contacts', function () {
    var $httpBackend, $rootScope, $q, ContactsFactory, ContactsRepository, ContactsDAO, ContactsService, DestinationsService,
        HostEvtHandler, now;
    var SUFFIX;

    function entry(name, online) {
        return { rosterNickName: name, groups: [], objectName: '', online: online === true, requestsSubscription: false,
                 subscriptionTo: true, subscriptionFrom: true, _: { version: 1 } };
    }

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function (_$httpBackend_, _$rootScope_, _$q_, _ContactsFactory_, _ContactsRepository_, _ContactsDAO_,
                                _ContactsService_, _DestinationsService_, _HostEvtHandler_, APP_CONFIG) {
        $httpBackend = _$httpBackend_;
        $rootScope = _$rootScope_;
        $q = _$q_;
        ContactsFactory = _ContactsFactory_;
        ContactsRepository = _ContactsRepository_;
        ContactsDAO = _ContactsDAO_;
        ContactsService = _ContactsService_;
        DestinationsService = _DestinationsService_;
        HostEvtHandler = _HostEvtHandler_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        now = 1000000;
        spyOn(Date, 'now').and.callFake(function () { return now; });
        spyOn(DestinationsService, 'getK7Destination').and.returnValue($q.when([
            { name: 'projects', account: 'projects' + SUFFIX, online: true, destination: { id: 'projects', name: 'projects' } }
        ]));
    }));
    afterEach(function () {
        $httpBackend.verifyNoOutstandingExpectation();
        $httpBackend.verifyNoOutstandingRequest();
    });

    it('makes a contact only from an entry with the roster shape', function () {
        var cases = [
            [entry('Bob', true), true],
            [angular.extend(entry('Bob'), { rosterNickName: 7 }), false],
            [angular.extend(entry('Bob'), { groups: 'x' }), false],
            [angular.extend(entry('Bob'), { objectName: null }), false],
            [angular.extend(entry('Bob'), { online: 'true' }), false],
            [angular.extend(entry('Bob'), { subscriptionFrom: undefined }), false],
            [null, false]
        ];
        cases.forEach(function (c, i) {
            expect(!!ContactsFactory.create('bob' + SUFFIX, c[0])).toBe(c[1], 'case ' + i);
        });
        var bob = ContactsFactory.create('bob\\40x.com' + SUFFIX, entry('Bob', true));
        expect([bob.getName(), bob.isOnline(), bob.isDestination()]).toEqual(['Bob', true, false]);
    });

    it('reads people and destinations into one list sorted by name, and shares reads within a second', function () {
        hvFake.shell.kelboxUsername = 'kelbox\\40morvanta.com';
        var roster = { _: { version: 3 }, 'zed@x': entry('zed'), 'amy@x': entry('Amy', true), 'bad@x': { rosterNickName: 1 } };
        roster['kelbox\\40morvanta.com' + SUFFIX] = entry('Library service');
        $httpBackend.expectGET('contacts').respond({ contacts: roster });
        var first, second;
        ContactsDAO.fetchAll().then(function (list) { first = list; });
        now += 999;
        ContactsDAO.fetchAll().then(function (list) { second = list; });
        $httpBackend.flush();
        expect(first.map(function (c) { return c.getName(); })).toEqual(['Amy', 'projects', 'zed']);
        expect(second).toBe(first);
        expect(first[1].isDestination()).toBe(true);
        now += 1001;
        $httpBackend.expectGET('contacts').respond({ contacts: {} });
        ContactsDAO.fetchAll();
        $httpBackend.flush();
    });

    it('merges a pushed list: dropped contacts go, kept ones are renamed, new ones appended, then it broadcasts', function () {
        var updates = 0;
        $rootScope.$on('contacts/update', function () { updates += 1; });
        ContactsRepository.setContactsSync([ContactsFactory.create('a', entry('Ann')), ContactsFactory.create('b', entry('Bob'))]);
        var kept = ContactsRepository.getAllSync()[1];
        ContactsRepository.setContactsSync([ContactsFactory.create('b', entry('Robert', true)),
                                            ContactsFactory.create('c', entry('Cy'))]);
        var list = ContactsRepository.getAllSync();
        expect(list.map(function (c) { return c.getAccount() + ':' + c.getName() + ':' + c.isOnline(); }))
            .toEqual(['b:Robert:true', 'c:Cy:false']);
        expect(list[0]).toBe(kept);
        expect(updates).toBe(2);
    });

    // The engine keeps someone who wrote first without a roster item; once she is on the roster
    // the same listed contact is held.
    it('tells a person known only from her messages from a roster contact, and follows her onto the roster', function () {
        var local = { rosterNickName: 'Lee', groups: ['Unknown'], objectName: '', online: false,
                      requestsSubscription: false, subscriptionTo: false, subscriptionFrom: false };
        [
            [local, true],
            [angular.extend({}, local, { requestsSubscription: true }), false],
            [angular.extend({}, local, { groups: [] }), false],
            [entry('Lee'), false]
        ].forEach(function (row) {
            expect(ContactsFactory.create('l', row[0]).isKnownOnlyLocally()).toBe(row[1]);
        });
        ContactsRepository.setContactsSync([ContactsFactory.create('l', local)]);
        var lee = ContactsRepository.getAllSync()[0];
        ContactsRepository.setContactsSync([ContactsFactory.create('l', entry('Lee'))]);
        expect(ContactsRepository.getAllSync()[0]).toBe(lee);
        expect(lee.isKnownOnlyLocally()).toBe(false);
    });

    it('reads the engine again once a contact was added, and keeps the list when a read fails', function () {
        $httpBackend.expectGET('contacts').respond({ contacts: { 'b@x': entry('Bob') } });
        ContactsRepository.getAll();
        $httpBackend.flush();
        now += 2000;
        ContactsRepository.getAll();
        $rootScope.$digest(); // kept list, nothing sent
        ContactsService.newContactedAdded = true;
        now += 2000;
        $httpBackend.expectGET('contacts').respond(500, '');
        var failed = false;
        ContactsRepository.getAll().catch(function () { failed = true; });
        $httpBackend.flush();
        expect(failed).toBe(true);
        expect(ContactsService.newContactedAdded).toBe(false);
        expect(ContactsRepository.getAllSync().map(function (c) { return c.getName(); })).toEqual(['Bob', 'projects']);
    });

    // The contact list opens, somebody writes and is pushed into the list, and the send view opens
    // within the second: the read it shares with the list's gives the list as the push left it.
    it('answers a read shared within a second with the list as it is now', function () {
        $httpBackend.expectGET('contacts').respond({ contacts: { 'b@x': entry('Bob') } });
        ContactsRepository.getAll();
        $httpBackend.flush();
        now += 2000;
        ContactsRepository.getAll();
        $rootScope.$digest();
        ContactsRepository.setContactsSync(ContactsRepository.getAllSync().concat([ContactsFactory.create('y@x', entry('Yara'))]));
        now += 500;
        var list = null;
        ContactsRepository.getAll().then(function (contacts) { list = contacts; });
        $rootScope.$digest();
        expect(list.map(function (c) { return c.getName(); })).toEqual(['Bob', 'projects', 'Yara']);
    });

    it('removes a contact after the engine answers and rejects an unknown account', function () {
        ContactsRepository.setContactsSync([ContactsFactory.create('b@x', entry('Bob'))]);
        $httpBackend.expectDELETE('contacts/b@x').respond({});
        ContactsRepository.removeByAccount('b@x');
        expect(ContactsRepository.getAllSync().length).toBe(1);
        $httpBackend.flush();
        expect(ContactsRepository.getAllSync().length).toBe(0);
        var rejected = [];
        ContactsRepository.getByAccount('nobody').catch(function () { rejected.push('unknown'); });
        ContactsRepository.getByAccount(5).catch(function () { rejected.push('not text'); });
        $rootScope.$digest();
        expect(rejected.sort()).toEqual(['not text', 'unknown']);
    });

    it('a "contacts" push puts the destinations before the pushed people', function () {
        hvFake.ui.isLoggedIn = true;
        HostEvtHandler.handleEvent({ type: 'contacts', data: { 'b@x': entry('Bob'), _: { version: 2 } } });
        $rootScope.$digest();
        expect(ContactsRepository.getAllSync().map(function (c) { return c.getName(); })).toEqual(['projects', 'Bob']);
    });

    // The engine pushes its emptied roster as it signs out, after the page's clean-up; a push may
    // also wait for destinations across a sign-out. Neither may stand for the next sign-in's list,
    // which is read from the engine at its first use.
    describe('a "contacts" push around a sign-out', function () {
        var SystemCleanerService, destinations;
        beforeEach(inject(function (_SystemCleanerService_) {
            SystemCleanerService = _SystemCleanerService_;
            destinations = $q.defer();
            DestinationsService.getK7Destination.and.returnValue(destinations.promise);
        }));
        function names() { return ContactsRepository.getAllSync().map(function (c) { return c.getName(); }); }
        function signInAndRead() {
            hvFake.ui.isLoggedIn = true;
            now += 2000;
            $httpBackend.expectGET('contacts').respond({ contacts: { 'b@x': entry('Bob') } });
            var list;
            ContactsRepository.getAll().then(function (all) { list = all; });
            $httpBackend.flush();
            return list.map(function (c) { return c.getName(); });
        }

        it('is dropped when it comes while signed out', function () {
            hvFake.ui.isLoggedIn = false;
            HostEvtHandler.handleEvent({ type: 'contacts', data: { _: { version: 9 } } });
            destinations.resolve([{ name: 'projects', account: 'projects' + SUFFIX, online: true,
                                    destination: { id: 'projects', name: 'projects' } }]);
            $rootScope.$digest();
            expect(names()).toEqual([]);
            expect(signInAndRead()).toEqual(['Bob', 'projects']);
        });

        it('is dropped when the sign-out comes while it waits for the destinations', function () {
            hvFake.ui.isLoggedIn = true;
            HostEvtHandler.handleEvent({ type: 'contacts', data: { 'z@x': entry('Old') } });
            hvFake.ui.isLoggedIn = false;
            SystemCleanerService.cleanSystem();
            destinations.resolve([]);
            $rootScope.$digest();
            expect(names()).toEqual([]);
            expect(signInAndRead()).toEqual(['Bob']);
        });
    });

    describe('the directory look-up', function () {
        it('refuses an invalid address and sends nothing', function () {
            var error;
            ContactsService.searchContactByEmail('not an address').catch(function (e) { error = e; });
            $rootScope.$digest();
            expect(error).toBe('Invalid email given');
        });

        it('resolves with the profile of a listed user, else with null', function () {
            var jid = 'bob\\40example.com' + SUFFIX;
            var users = {};
            users[jid] = { firstName: 'Bob' };
            $httpBackend.expectGET('users?Username=1&search=bob%40example.com&depth=1').respond({ users: users });
            $httpBackend.expectGET('users/' + jid + '?depth=0').respond({ 'users/x': { firstName: 'Bob', lastName: 'B' } });
            var found, missing = 'unset';
            ContactsService.searchContactByEmail('bob@example.com').then(function (p) { found = p; });
            $httpBackend.flush();
            expect(found).toEqual({ firstName: 'Bob', lastName: 'B' });

            $httpBackend.expectGET('users?Username=1&search=eve%40example.com&depth=1').respond({ users: {} });
            ContactsService.searchContactByEmail('eve@example.com').then(function (p) { missing = p; });
            $httpBackend.flush();
            expect(missing).toBe(null);
        });

        // The engine runs one search at a time and answers a replaced one empty, marked
        // "_superseded": that is no answer, so the look-up asks again, and look-ups take turns
        // (the expectations below fail on a search sent before the one ahead has ended).
        it('takes turns with other look-ups and asks again when its search was superseded', function () {
            var jid = 'bob\\40example.com' + SUFFIX;
            var users = {};
            users[jid] = {};
            $httpBackend.expectGET('users?Username=1&search=bob%40example.com&depth=1').respond({ users: {}, _superseded: true });
            $httpBackend.expectGET('users?Username=1&search=bob%40example.com&depth=1').respond({ users: users });
            $httpBackend.expectGET('users/' + jid + '?depth=0').respond({ 'users/x': { firstName: 'Bob' } });
            $httpBackend.expectGET('users?Username=1&search=eve%40example.com&depth=1').respond({ users: {} });
            var found, missing = 'unset';
            ContactsService.searchContactByEmail('bob@example.com').then(function (p) { found = p; });
            ContactsService.searchContactByEmail('eve@example.com').then(function (p) { missing = p; });
            $httpBackend.flush();
            expect(found).toEqual({ firstName: 'Bob' });
            expect(missing).toBe(null);
        });

        it('fails, never reads as nobody, when every search it asks is superseded', function () {
            $httpBackend.whenGET('users?Username=1&search=bob%40example.com&depth=1').respond({ users: {}, _superseded: true });
            var failure, resolved = false;
            ContactsService.searchContactByEmail('bob@example.com').then(function () { resolved = true; }, function (f) { failure = f; });
            $httpBackend.flush();
            expect(resolved).toBe(false);
            expect(failure.data._error.message).toBe('The directory did not answer. Please try again.');
        });
    });
});
