describe('the add-or-invite form', function () {
    var $scope, $httpBackend, $timeout, $location, ContactsRepository, ContactsFactory, ContactsCacheService, ContactsService,
        SUFFIX, typed;

    function account(email) { return email.replace('@', '\\40') + SUFFIX; }
    function person(email, name) {
        return ContactsFactory.create(account(email), { rosterNickName: name, groups: [], objectName: '', online: false,
                                                        requestsSubscription: false, subscriptionTo: true, subscriptionFrom: true });
    }
    function boxes() { return hvFake.ui.showMessageBox.calls; }
    function rosterRequests() {
        return hvFake.services.requests.filter(function (r) { return /Users/.test(r.factory); });
    }

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function ($controller, $rootScope, _$httpBackend_, _$timeout_, _$location_, _ContactsRepository_,
                                _ContactsFactory_, _ContactsCacheService_, _ContactsService_, APP_CONFIG) {
        $httpBackend = _$httpBackend_;
        $timeout = _$timeout_;
        $location = _$location_;
        ContactsRepository = _ContactsRepository_;
        ContactsFactory = _ContactsFactory_;
        ContactsCacheService = _ContactsCacheService_;
        ContactsService = _ContactsService_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        hvFake.shell.loggedInUserId = account('me@x.com');
        typed = '';
        $scope = $rootScope.$new();
        $controller('AddInviteCtrl', { $scope: $scope });
        $scope.input.api = {
            typedText: function () { return typed; }, clearTyped: function () { typed = ''; },
            addTag: angular.noop, setName: angular.noop, clear: angular.noop
        };
    }));

    it('refuses the user\'s own address, typed or as a tag, and sends nothing', function () {
        typed = 'ME@x.com';
        $scope.addInvite();
        $scope.form.tags = ['me@x.com'];
        typed = '';
        $scope.addInvite();
        $scope.$digest();
        expect(boxes().map(function (args) { return args[1]; }))
            .toEqual(['me@x.com is the email registered to your account', 'me@x.com is the email registered to your account']);
        expect(rosterRequests().length).toBe(0);
    });

    // The own address as a tag, and its directory look-up still out: refused at once, nothing waits.
    it('refuses the user\'s own address while its look-up is still out', function () {
        $httpBackend.whenGET(/^users\?/).respond({ users: {} });
        $scope.form.tags = ['me@x.com'];
        $scope.tagAdded('me@x.com');
        $scope.addInvite();
        $scope.$digest();
        expect(boxes().map(function (args) { return [args[0], args[1], args[3]]; }))
            .toEqual([[':/images/frontend/hv-dialog-icon-contact-info.png', 'me@x.com is the email registered to your account',
                       ['Close']]]);
        $httpBackend.flush();
        expect($scope.pending).toBe(0);
        expect(boxes().length).toBe(1);
        expect(rosterRequests().length).toBe(0);
    });

    // A look-up whose request got no answer in time (the request layer's error) says so; the
    // spinner stops and the tag stays as typed.
    it('tells the user when a look-up got no answer', function () {
        $httpBackend.expectGET(/^users\?Username=1&search=cy%40x\.com/)
            .respond(504, { _error: { message: 'No answer came in time. Please try again.' } });
        $scope.form.tags = ['cy@x.com'];
        $scope.tagAdded('cy@x.com');
        expect($scope.pending).toBe(1);
        $httpBackend.flush();
        expect($scope.pending).toBe(0);
        expect(boxes().map(function (args) { return args[1]; }))
            .toEqual(['cy@x.com could not be looked up. No answer came in time. Please try again.']);
        expect($scope.form.tags).toEqual(['cy@x.com']);
        expect(ContactsCacheService.getResolvedName('cy@x.com')).toBeUndefined();
    });

    // A look-up that failed leaves the tag unknown, never "nobody has it": the next click looks it
    // up again and only a "no such user" answer invites the address. When it fails again the form
    // says so and sends nothing for it.
    describe('with a tag whose look-up got no answer', function () {
        var NO_ANSWER = 'No answer came in time. Please try again.';
        function search(email) { return new RegExp('^users\\?Username=1&search=' + email.replace('@', '%40').replace('.', '\\.')); }
        function found(email, firstName) {
            var users = {};
            users[account(email)] = {};
            $httpBackend.expectGET(search(email)).respond({ users: users });
            $httpBackend.expectGET('users/' + account(email) + '?depth=0').respond({ 'users/x': { firstName: firstName } });
        }
        function nobody(email) { $httpBackend.expectGET(search(email)).respond({ users: {} }); }
        function noAnswer(email) { $httpBackend.expectGET(search(email)).respond(504, { _error: { message: NO_ANSWER } }); }
        function refused(email) {
            $httpBackend.expectGET(search(email)).respond(409, { _error: { message: 'The messaging server cannot be reached now.' } });
        }
        function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }

        beforeEach(function () {
            noAnswer('cy@x.com');
            $scope.form.tags = ['cy@x.com'];
            $scope.tagAdded('cy@x.com');
            $httpBackend.flush();
            expect(boxes().map(function (args) { return args[1]; }))
                .toEqual(['cy@x.com could not be looked up. ' + NO_ANSWER]);
        });
        afterEach(function () {
            $httpBackend.verifyNoOutstandingExpectation();
            $httpBackend.verifyNoOutstandingRequest();
        });

        [
            { answer: 'the person', lookUp: function () { found('cy@x.com', 'Cy'); }, added: [['cy@x.com']], invited: [],
              shown: [], kept: [] },
            { answer: 'no such user', lookUp: function () { nobody('cy@x.com'); }, added: [], invited: [['cy@x.com']],
              shown: [], kept: [] },
            { answer: 'no answer again', lookUp: function () { noAnswer('cy@x.com'); }, added: [], invited: [],
              shown: ['cy@x.com could not be looked up, so it was neither added nor invited. ' + NO_ANSWER], kept: ['cy@x.com'] },
            { answer: 'a refusal', lookUp: function () { refused('cy@x.com'); }, added: [], invited: [],
              shown: ['cy@x.com could not be looked up, so it was neither added nor invited. ' +
                      'The messaging server cannot be reached now.'],
              kept: ['cy@x.com'] }
        ].forEach(function (row) {
            it('looks it up again at the click, which then gets ' + row.answer, function () {
                row.lookUp();
                $scope.addInvite();
                $httpBackend.flush();
                // The messaging server's roster is asked once the middle tier has added.
                if (row.added.length)
                    $httpBackend.expectPOST('contacts').respond({});
                rosterRequests().forEach(function (request) { request.answer(200, ''); });
                $scope.$digest();
                if (row.added.length)
                    $httpBackend.flush();
                $timeout.flush(1000);
                expect(made('createAddUsersRequest')).toEqual(row.added);
                expect(made('createInviteUsersRequest')).toEqual(row.invited);
                expect(boxes().slice(1).map(function (args) { return args[1]; })).toEqual(row.shown);
                expect($scope.form.tags).toEqual(row.kept);
                // The action ends once its message is closed.
                if (row.shown.length)
                    hvFake.ui.answerLastBox(0);
                expect($scope.busy).toBe(false);
                expect($location.path() === '/contacts/list').toBe(!row.kept.length);
            });
        });

        // The tags of the same click that the directory answered for go on; the failed one stays
        // in the form, which stays open to try it again.
        it('adds and invites the other tags of the click and keeps the one that failed again', function () {
            $scope.form.tags = ['cy@x.com', 'eve@x.com', 'dee@x.com'];
            found('eve@x.com', 'Eve');
            $scope.tagAdded('eve@x.com');
            $httpBackend.flush();
            nobody('dee@x.com');
            $scope.tagAdded('dee@x.com');
            $httpBackend.flush();
            refused('cy@x.com');
            $scope.addInvite();
            $httpBackend.flush();
            expect(boxes().length).toBe(2);
            $httpBackend.expectPOST('contacts').respond({});
            hvFake.ui.answerLastBox(0);
            rosterRequests().forEach(function (request) { request.answer(200, ''); });
            $httpBackend.flush();
            $scope.$digest();
            $timeout.flush(1000);
            expect(made('createAddUsersRequest')).toEqual([['eve@x.com']]);
            expect(made('createInviteUsersRequest')).toEqual([['dee@x.com']]);
            expect($scope.form.tags).toEqual(['cy@x.com']);
            expect(ContactsCacheService.getEntries()).toEqual(['cy@x.com']);
            expect($location.path()).not.toBe('/contacts/list');
            expect(ContactsService.newContactedAdded).toBe(true);
        });
    });

    // One action per click: once Add/Invite is clicked its action is under way, the look-up it
    // waits for included. The button is busy, and a second click or Enter does nothing.
    describe('while its action waits for a look-up', function () {
        var DBL = 'dbl.x@example.org';
        var onKey;
        function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }
        // Enter as the page hands it to this form (forms of other tests may still listen).
        function pressEnter() { onKey({ type: 'keydown', keyCode: 13, preventDefault: angular.noop }); }

        beforeEach(inject(function ($controller, $rootScope, $document) {
            $scope.$destroy();
            spyOn($document, 'on').and.callFake(function (type, handler) {
                if (type === 'keydown')
                    onKey = handler;
            });
            $scope = $rootScope.$new();
            $controller('AddInviteCtrl', { $scope: $scope });
            $scope.input.api = {
                typedText: function () { return ''; }, clearTyped: angular.noop, addTag: angular.noop, setName: angular.noop,
                clear: angular.noop
            };
        }));

        afterEach(function () {
            $httpBackend.verifyNoOutstandingExpectation();
            $httpBackend.verifyNoOutstandingRequest();
        });

        [
            { name: 'a double-click on an address nobody has', user: false, again: function () { $scope.addInvite(); } },
            { name: 'Enter after the click on an address nobody has', user: false, again: pressEnter },
            { name: 'a double-click on a user of the service', user: true, again: function () { $scope.addInvite(); } },
            { name: 'Enter after the click on a user of the service', user: true, again: pressEnter }
        ].forEach(function (row) {
            it('adds or invites once for ' + row.name, function () {
                var users = {}, posted = 0;
                if (row.user)
                    users[account(DBL)] = {};
                $httpBackend.expectGET(/^users\?Username=1&search=dbl\.x%40example\.org/).respond({ users: users });
                if (row.user)
                    $httpBackend.expectGET('users/' + account(DBL) + '?depth=0').respond({ 'users/x': { firstName: 'Dbl' } });
                $httpBackend.whenPOST('contacts').respond(function () {
                    posted += 1;
                    return [200, {}];
                });
                $scope.form.tags = [DBL];
                $scope.tagAdded(DBL);
                expect([$scope.pending, $scope.busy]).toEqual([1, false]);

                $scope.addInvite();
                expect($scope.busy).toBe(true);
                row.again();
                $scope.$digest();
                $httpBackend.flush(row.user ? 2 : 1);
                expect(made('createAddUsersRequest')).toEqual(row.user ? [[DBL]] : []);
                expect(made('createInviteUsersRequest')).toEqual(row.user ? [] : [[DBL]]);
                // Still under way until the service has answered.
                row.again();
                $scope.$digest();
                expect($scope.busy).toBe(true);
                rosterRequests().forEach(function (request) { request.answer(200, ''); });
                $scope.$digest();
                if (row.user)
                    $httpBackend.flush();
                $timeout.flush(1000);
                expect(rosterRequests().length).toBe(1);
                expect(posted).toBe(row.user ? 1 : 0);
                expect(boxes().length).toBe(0);
                expect($scope.busy).toBe(false);
                expect($location.path()).toBe('/contacts/list');
            });
        });

        // The notice of contacts held already waits for its Ok: a click meanwhile adds nothing more.
        it('does nothing on a click while the notice of known contacts is open', function () {
            ContactsRepository.setContactsSync([person('ann@x.com', 'Ann A')]);
            ContactsCacheService.setResolved('ann@x.com', 'Ann A');
            ContactsCacheService.setNoSuchUser(DBL);
            $scope.form.tags = ['ann@x.com', DBL];
            $scope.addInvite();
            $scope.$digest();
            expect(boxes().length).toBe(1);
            expect($scope.busy).toBe(true);
            $scope.addInvite();
            $scope.$digest();
            expect(boxes().length).toBe(1);
            hvFake.ui.answerLastBox(0);
            expect(made('createInviteUsersRequest')).toEqual([[DBL]]);
        });

        // An action that ends without sending leaves the button for the next click.
        it('is idle again when the look-up it waited for failed', function () {
            $httpBackend.expectGET(/^users\?Username=1&search=dbl\.x%40example\.org/)
                .respond(409, { _error: { message: 'The messaging server cannot be reached now.' } });
            $scope.form.tags = [DBL];
            $scope.tagAdded(DBL);
            $scope.addInvite();
            $httpBackend.flush();
            expect($scope.busy).toBe(true);
            hvFake.ui.answerLastBox(0);
            expect($scope.busy).toBe(false);
            expect(rosterRequests().length).toBe(0);
        });
    });

    it('asks for a recipient or a valid address first', function () {
        $scope.addInvite();
        $scope.$digest();
        typed = 'not-an-address';
        $scope.addInvite();
        expect(boxes().map(function (args) { return args[1]; }))
            .toEqual(['Please add at least one recipient.', 'Please enter a valid email address.']);
    });

    it('lists known contacts first, then adds found people and invites the rest', function () {
        ContactsRepository.setContactsSync([person('ann@x.com', 'Ann A'), person('bob@x.com', 'Bob B')]);
        ContactsCacheService.setResolved('ann@x.com', 'Ann A');
        ContactsCacheService.setResolved('bob@x.com', 'Bob B');
        ContactsCacheService.setResolved('cy@x.com', 'Cy C');
        ContactsCacheService.setNoSuchUser('dee@x.com');
        $scope.form.tags = ['ann@x.com', 'bob@x.com', 'cy@x.com', 'dee@x.com'];
        $scope.addInvite();
        $scope.$digest();
        expect(boxes().length).toBe(1);
        expect(boxes()[0][1]).toBe('The following contacts already appear in your address book: Ann A (ann@x.com),Bob B (bob@x.com)');
        expect(rosterRequests().length).toBe(0);

        $httpBackend.expectPOST('contacts', function (body) {
            var sent = JSON.parse(body).contacts;
            return angular.equals(sent, { 'contacts/cy@x.com': { contactId: account('cy@x.com') } });
        }).respond({});
        hvFake.ui.answerLastBox(0);
        expect(hvFake.services.last('createAddUsersRequest').args[0]).toEqual(['cy@x.com']);
        expect(hvFake.services.last('createInviteUsersRequest').args[0]).toEqual(['dee@x.com']);
        hvFake.services.last('createAddUsersRequest').answer(200, '');
        $scope.$digest();
        expect($scope.form.tags.length).toBe(4);
        hvFake.services.last('createInviteUsersRequest').answer(200, '');
        $scope.$digest();
        // The messaging server's roster has not answered yet.
        expect($scope.form.tags.length).toBe(4);
        expect($scope.busy).toBe(true);
        $httpBackend.flush();
        expect($scope.form.tags).toEqual([]);
        $timeout.flush(1000);
        expect($location.path()).toBe('/contacts/list');
        expect(ContactsService.newContactedAdded).toBe(true);
    });

    // Someone who wrote first is listed (the engine keeps her locally) but is not on the roster:
    // the form adds her as anybody new and names only the roster's contacts as held.
    it('counts only roster contacts as held and adds a person known only from her messages', function () {
        var lee = ContactsFactory.create(account('lee@x.com'), { rosterNickName: 'lee@x.com', groups: ['Unknown'],
            objectName: '', online: false, requestsSubscription: false, subscriptionTo: false, subscriptionFrom: false });
        ContactsRepository.setContactsSync([person('ann@x.com', 'Ann A'), lee]);
        ContactsCacheService.setResolved('ann@x.com', 'Ann A');
        ContactsCacheService.setResolved('lee@x.com', 'Lee L');
        $scope.form.tags = ['ann@x.com', 'lee@x.com'];
        $scope.addInvite();
        $scope.$digest();
        expect(boxes().map(function (args) { return args[1]; }))
            .toEqual(['The following contacts already appear in your address book: Ann A (ann@x.com)']);

        $httpBackend.expectPOST('contacts', function (body) {
            return angular.equals(JSON.parse(body).contacts, { 'contacts/lee@x.com': { contactId: account('lee@x.com') } });
        }).respond({});
        hvFake.ui.answerLastBox(0);
        expect(hvFake.services.made('createAddUsersRequest').map(function (r) { return r.args[0]; })).toEqual([['lee@x.com']]);
        hvFake.services.last('createAddUsersRequest').answer(200, '');
        $scope.$digest();
        $httpBackend.flush();
        $timeout.flush(1000);
        expect($scope.form.tags).toEqual([]);
        expect(ContactsService.newContactedAdded).toBe(true);
    });

    // The middle tier answers at once, the messaging server never: the form stays busy (its
    // spinner) until the request layer ends the request, then says that the add may or may not
    // have been done and keeps the tag for another try (a person is added once however often).
    // An engine's refusal is shown by its own message.
    [
        { status: 504, error: { message: 'No answer came in time. Please try again.' }, stale: true,
          shown: 'No answer came in time, so it is not known whether cy@x.com was added.' },
        { status: 409, error: { message: 'The messaging server cannot be reached now.' }, stale: false,
          shown: 'cy@x.com could not be added. The messaging server cannot be reached now.' }
    ].forEach(function (answer) {
        it('shows that it is adding until the roster answers, then a ' + answer.status + ' as its message', function () {
            ContactsCacheService.setResolved('cy@x.com', 'Cy C');
            $scope.form.tags = ['cy@x.com'];
            $httpBackend.expectPOST('contacts').respond(answer.status, { _error: answer.error });
            $scope.addInvite();
            $scope.$digest();
            hvFake.services.last('createAddUsersRequest').answer(200, '');
            $scope.$digest();
            $timeout.flush(1000);
            expect($scope.busy).toBe(true);
            expect($location.path()).not.toBe('/contacts/list');
            expect(boxes().length).toBe(0);

            $httpBackend.flush();
            expect(boxes().map(function (args) { return args[1]; })).toEqual([answer.shown]);
            expect($scope.busy).toBe(false);
            expect($scope.form.tags).toEqual(['cy@x.com']);
            $timeout.flush(1000);
            expect($location.path()).not.toBe('/contacts/list');
            expect(ContactsService.newContactedAdded).toBe(answer.stale);
        });
    });

    it('leaves a user who went elsewhere before the middle tier answered where he is', function () {
        ContactsCacheService.setResolved('cy@x.com', 'Cy C');
        $scope.form.tags = ['cy@x.com'];
        $httpBackend.whenPOST('contacts').respond({});
        $scope.addInvite();
        $scope.$digest();
        var root = $scope.$root;
        $location.path('/chats/contact');
        $scope.$destroy();
        hvFake.services.last('createAddUsersRequest').answer(200, '');
        $httpBackend.flush();
        root.$digest();
        $timeout.flush(1000);
        expect($location.path()).toBe('/chats/contact');
        expect(ContactsService.newContactedAdded).toBe(true);
    });

    // Signed out from the tray while the form waits: the shell says that the sign-out begins,
    // then ends the requests still out ("Operation canceled", though the service may have done
    // them), then the sign-in view replaces the form. Nothing is said over the sign-in view, a
    // notice of the form closed there adds nobody, and nothing throws.
    [
        { name: 'the middle tier has not answered the add', known: false, added: [['cy@x.com']] },
        { name: 'the notice of known contacts is open', known: true, added: [] }
    ].forEach(function (row) {
        it('ends quietly when the user signs out while ' + row.name, inject(function (HostEvtManager) {
            HostEvtManager.init();
            ContactsRepository.setContactsSync([person('ann@x.com', 'Ann A')]);
            ContactsCacheService.setResolved('ann@x.com', 'Ann A');
            ContactsCacheService.setResolved('cy@x.com', 'Cy C');
            $scope.form.tags = row.known ? ['ann@x.com', 'cy@x.com'] : ['cy@x.com'];
            $scope.addInvite();
            $scope.$digest();
            var notices = boxes().length;
            expect(function () {
                hvFake.ui.isLoggedIn = true;
                hvFake.ui.redirectToLogin.emit();
                if (!row.known)
                    hvFake.services.last('createAddUsersRequest').answer(0, 'Operation canceled');
                hvFake.ui.isLoggedIn = false;
                hvFake.ui.isLoggedInChanged.emit();
                $timeout.flush(1000);
                $scope.$destroy();
                if (row.known)
                    hvFake.ui.answerLastBox(0);
                $timeout.flush(1000);
            }).not.toThrow();
            expect(boxes().length).toBe(notices);
            expect(hvFake.services.made('createAddUsersRequest').map(function (r) { return r.args[0]; })).toEqual(row.added);
            expect(hvFake.services.made('createInviteUsersRequest').length).toBe(0);
            expect($location.path()).toBe('/login');
        }));
    });
});

// Addresses pasted at once, each looked up in the engine's directory: one search pending at a
// time, a newer search answers the pending one at once marked "_superseded" (its own answer is
// dropped), a search asked before the directory's form is known waits for the form, and each
// answer comes after its address's delay on a clock of the test's own.
describe('the add-or-invite form with addresses pasted at once', function () {
    var $scope, $timeout, $location, directory, SUFFIX;

    function account(email) { return email.replace('@', '\\40') + SUFFIX; }
    function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }
    function boxes() { return hvFake.ui.showMessageBox.calls.map(function (args) { return args[1]; }); }
    function rosterRequests() {
        return hvFake.services.requests.filter(function (r) { return /Users/.test(r.factory); });
    }

    function EngineDirectory() {
        var self = { known: {}, delays: {}, formKnownAt: 0, mostAtOnce: 0 };
        var now = 0, timers = [], scheduled = 0, pending = null, ownOut = 0;
        function later(ms, fn) { timers.push({ at: now + ms, order: scheduled++, fn: fn }); }
        function supersede() {
            if (!pending)
                return;
            var old = pending;
            old.dropped = true;
            pending = null;
            later(0, function () { old.answer({ users: {}, _superseded: true }); });
        }
        function search(email, answer) {
            supersede();
            var asked = pending = { answer: answer };
            later(Math.max(self.delays[email] || 0, self.formKnownAt - now), function () {
                if (asked.dropped)
                    return;
                pending = null;
                var users = {};
                if (self.known[email])
                    users[account(email)] = { jabberid: account(email) };
                answer({ users: users });
            });
        }
        // The page's request layer: its requests as the engine answers them.
        self.backend = function (method, url, data, callback) {
            function answer(body) { callback(200, body, '', 'OK'); }
            var query = /^users\?Username=1&search=([^&]*)&depth=1$/.exec(url);
            if (method === 'GET' && query) {
                ownOut += 1;
                self.mostAtOnce = Math.max(self.mostAtOnce, ownOut);
                return search(decodeURIComponent(query[1]), function (body) { ownOut -= 1; answer(body); });
            }
            var profile = /^users\/(.*)\?depth=0$/.exec(url);
            if (method === 'GET' && profile) {
                var body = {};
                body['users/' + profile[1]] = { firstName: profile[1].split('\\40')[0], lastName: 'Demo' };
                return later(5, function () { answer(body); });
            }
            if (method === 'POST' && url === 'contacts')
                return later(5, function () { answer({}); });
            throw new Error('Unexpected request: ' + method + ' ' + url);
        };
        // A search of another caller (the send view's look-up) takes the place of the pending one.
        self.searchOfAnotherCallerAt = function (ms) { later(ms, function () { search('stranger@x.com', angular.noop); }); };
        self.advance = function (ms) {
            var until = now + ms;
            for (;;) {
                var due = timers.filter(function (t) { return t.at <= until; })
                    .sort(function (a, b) { return a.at - b.at || a.order - b.order; })[0];
                if (!due)
                    break;
                timers.splice(timers.indexOf(due), 1);
                now = due.at;
                due.fn();
            }
            now = until;
        };
        return self;
    }

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts', function ($provide) {
        directory = EngineDirectory();
        $provide.value('$httpBackend', directory.backend);
    }));
    beforeEach(inject(function ($controller, $rootScope, _$timeout_, _$location_, APP_CONFIG) {
        $timeout = _$timeout_;
        $location = _$location_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        hvFake.shell.loggedInUserId = account('ann@example.com');
        $scope = $rootScope.$new();
        $controller('AddInviteCtrl', { $scope: $scope });
        $scope.input.api = {
            typedText: function () { return ''; }, clearTyped: angular.noop, addTag: angular.noop, setName: angular.noop,
            clear: angular.noop
        };
    }));

    // As the tag box does for one paste: every tag at once, each looked up as it is added.
    function paste(tags) {
        $scope.form.tags = tags.slice();
        tags.forEach(function (email) { $scope.tagAdded(email); });
        $scope.$digest();
    }

    var carol = 'carol@example.com', dave = 'dave@example.com', fay = 'fay@example.com', zed = 'zed@nowhere.net';
    function users(list) { var map = {}; list.forEach(function (email) { map[email] = true; }); return map; }
    function delays(list, ms) { var map = {}; list.forEach(function (email, i) { map[email] = ms[i]; }); return map; }

    [
        { name: 'two users, 300 ms each', tags: [carol, dave], delays: [300, 300], added: [carol, dave], invited: [] },
        { name: 'two users, the first answered last', tags: [carol, dave], delays: [1000, 10], added: [carol, dave], invited: [] },
        { name: 'two users, the first answered first', tags: [carol, dave], delays: [10, 1000], added: [carol, dave], invited: [] },
        { name: 'three users, 1 s each', tags: [carol, dave, fay], delays: [1000, 1000, 1000], added: [carol, dave, fay],
          invited: [] },
        { name: 'two users and an unknown address between them', tags: [carol, zed, dave], delays: [1000, 300, 10],
          added: [carol, dave], invited: [zed] },
        { name: 'two users, the first search replaced by another caller\'s', tags: [carol, dave], delays: [300, 300],
          replacedAt: [100], added: [carol, dave], invited: [] },
        { name: 'two users before the directory\'s form is known', tags: [carol, dave], delays: [10, 10], formKnownAt: 500,
          added: [carol, dave], invited: [] },
        { name: 'a search replaced every time it is asked', tags: [carol, dave], delays: [300, 300],
          replacedAt: [100, 250, 400], added: [dave], invited: [],
          shown: [carol + ' could not be looked up, so it was neither added nor invited. ' +
                  'The directory did not answer. Please try again.'], kept: [carol] }
    ].forEach(function (row) {
        it('adds every user of the service and invites only unknown addresses: ' + row.name, function () {
            directory.known = users([carol, dave, fay]);
            directory.delays = delays(row.tags, row.delays);
            directory.formKnownAt = row.formKnownAt || 0;
            (row.replacedAt || []).forEach(function (ms) { directory.searchOfAnotherCallerAt(ms); });
            paste(row.tags);
            $scope.addInvite();
            $scope.$digest();
            directory.advance(10000);
            hvFake.ui.showMessageBox.calls.forEach(function () { hvFake.ui.answerLastBox(0); });
            directory.advance(100);
            rosterRequests().forEach(function (request) { request.answer(200, ''); });
            $scope.$digest();
            directory.advance(100);
            $timeout.flush(1000);

            expect(made('createAddUsersRequest')).toEqual(row.added.length ? [row.added] : []);
            expect(made('createInviteUsersRequest')).toEqual(row.invited.length ? [row.invited] : []);
            expect(boxes()).toEqual(row.shown || []);
            expect($scope.form.tags).toEqual(row.kept || []);
            expect($location.path() === '/contacts/list').toBe(!row.kept);
            // The page's own look-ups took turns.
            expect(directory.mostAtOnce).toBe(1);
        });
    });
});

// The middle tier refuses an add or an invite: only what it accepted leaves the form; the refused
// addresses stay as tags and the form says which and why.
describe('the add-or-invite form when the service refuses', function () {
    var $scope, $httpBackend, $timeout, $location, ContactsCacheService, ContactsService, SUFFIX;
    var CY = 'cy@x.com', DEE = 'dee@x.com';
    // How the engine ends a middle-tier request that got no answer.
    var NO_ANSWER = 'No answer came in time. Please try again.';

    function account(email) { return email.replace('@', '\\40') + SUFFIX; }
    function boxes() { return hvFake.ui.showMessageBox.calls.map(function (args) { return args[1]; }); }

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function ($controller, $rootScope, _$httpBackend_, _$timeout_, _$location_, _ContactsCacheService_,
                                _ContactsService_, APP_CONFIG) {
        $httpBackend = _$httpBackend_;
        $timeout = _$timeout_;
        $location = _$location_;
        ContactsCacheService = _ContactsCacheService_;
        ContactsService = _ContactsService_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        hvFake.shell.loggedInUserId = account('me@x.com');
        $scope = $rootScope.$new();
        $controller('AddInviteCtrl', { $scope: $scope });
        $scope.input.api = {
            typedText: function () { return ''; }, clearTyped: angular.noop, addTag: angular.noop, setName: angular.noop,
            clear: angular.noop
        };
        // cy is a user of the service, nobody has dee's address.
        ContactsCacheService.setResolved(CY, 'Cy C');
        ContactsCacheService.setNoSuchUser(DEE);
        $scope.form.tags = [CY, DEE];
        $scope.$digest();
    }));
    afterEach(function () { $httpBackend.verifyNoOutstandingRequest(); });

    // Without an answer in time the service may or may not have done it: the form says so, and
    // keeps the tag only where trying again cannot do it twice (the roster holds a person once;
    // an invitation sent again reaches the person again). The contact list is read again
    // whenever something may have been done.
    [
        { name: 'the add refused', add: [403, 'server replied: Forbidden'], invite: [200, ''], posted: 0, kept: [CY],
          stale: true, shown: CY + ' could not be added. The service refused the request (403). Please try again later.' },
        { name: 'the invite refused', add: [200, ''], invite: [500, 'server replied: Internal Server Error'], posted: 1,
          kept: [DEE], stale: true,
          shown: DEE + ' could not be invited. The service refused the request (500). Please try again later.' },
        { name: 'both without a link', add: [0, 'Connection refused'], invite: [0, 'Connection refused'], posted: 0,
          kept: [CY, DEE], stale: false,
          shown: CY + ' could not be added. Connection refused. ' + DEE + ' could not be invited. Connection refused.' },
        { name: 'both without an answer in time', add: [0, NO_ANSWER], invite: [0, NO_ANSWER], posted: 0,
          kept: [CY], stale: true,
          shown: 'No answer came in time, so it is not known whether ' + CY + ' was added and whether ' + DEE + ' was invited.' },
        { name: 'the invite without an answer in time', add: [200, ''], invite: [0, NO_ANSWER], posted: 1, kept: [],
          stale: true, shown: 'No answer came in time, so it is not known whether ' + DEE + ' was invited.' },
        { name: 'both accepted', add: [200, ''], invite: [204, ''], posted: 1, kept: [], stale: true }
    ].forEach(function (row) {
        it('keeps what was refused and says why: ' + row.name, function () {
            if (row.posted)
                $httpBackend.expectPOST('contacts').respond({});
            $scope.addInvite();
            $scope.$digest();
            hvFake.services.last('createAddUsersRequest').answer(row.add[0], row.add[1]);
            hvFake.services.last('createInviteUsersRequest').answer(row.invite[0], row.invite[1]);
            $scope.$digest();
            if (row.posted)
                $httpBackend.flush();
            $timeout.flush(1000);
            expect(boxes()).toEqual(row.shown ? [row.shown] : []);
            expect($scope.form.tags).toEqual(row.kept);
            expect(ContactsCacheService.getEntries()).toEqual(row.kept);
            expect($scope.busy).toBe(false);
            expect($location.path() === '/contacts/list').toBe(!row.shown);
            expect(ContactsService.newContactedAdded).toBe(row.stale);
            // What the refusal kept is sorted as before when it is sent again.
            if (row.kept.indexOf(CY) >= 0)
                expect(ContactsCacheService.getResolvedName(CY)).toBe('Cy C');
        });
    });

    // Once the service answers again, Add/Invite adds the kept tag once more; the invitation that
    // may have gone is not sent again.
    it('adds once more but does not invite again when tried again after the service gave no answer', function () {
        function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }
        $scope.addInvite();
        $scope.$digest();
        hvFake.services.last('createAddUsersRequest').answer(0, NO_ANSWER);
        hvFake.services.last('createInviteUsersRequest').answer(0, NO_ANSWER);
        $scope.$digest();
        expect($scope.busy).toBe(false);

        $httpBackend.expectPOST('contacts').respond({});
        $scope.addInvite();
        $scope.$digest();
        expect(made('createAddUsersRequest')).toEqual([[CY], [CY]]);
        expect(made('createInviteUsersRequest')).toEqual([[DEE]]);
        hvFake.services.last('createAddUsersRequest').answer(200, '');
        $scope.$digest();
        $httpBackend.flush();
        $httpBackend.verifyNoOutstandingExpectation();
        $timeout.flush(1000);
        expect(made('createAddUsersRequest').length).toBe(2);
        expect($scope.form.tags).toEqual([]);
        expect($location.path()).toBe('/contacts/list');
    });
});

// Look-ups take turns, but each is decided within the request layer's limit from when it was
// asked, whatever its place in the queue; the form tells the tags that got no answer in one
// message, and a form that was left neither sends its look-ups nor speaks.
describe('the add-or-invite form while the directory does not answer', function () {
    var $rootScope, $controller, $timeout, $scope, directory, ContactsCacheService;
    var NO_ANSWER = 'No answer came in time. Please try again.';
    var A = 'a@x.com', B = 'b@x.com', C = 'c@x.com', D = 'd@x.com';

    // Asked searches are answered only when the test says so.
    function QuietDirectory() {
        var self = { asked: [], callbacks: [] };
        self.backend = function (method, url, data, callback) {
            self.asked.push(decodeURIComponent((/search=([^&]*)/.exec(url) || [])[1] || url));
            self.callbacks.push(callback);
        };
        return self;
    }
    function boxes() { return hvFake.ui.showMessageBox.calls.map(function (args) { return args[1]; }); }

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts', function ($provide) {
        directory = QuietDirectory();
        $provide.value('$httpBackend', directory.backend);
    }));
    beforeEach(inject(function (_$rootScope_, _$controller_, _$timeout_, _ContactsCacheService_, APP_CONFIG) {
        $rootScope = _$rootScope_;
        $controller = _$controller_;
        $timeout = _$timeout_;
        ContactsCacheService = _ContactsCacheService_;
        hvFake.shell.loggedInUserId = 'me\\40x.com' + APP_CONFIG.JID_SUFFIX;
    }));

    function open() {
        $scope = $rootScope.$new();
        $controller('AddInviteCtrl', { $scope: $scope });
        $scope.input.api = {
            typedText: function () { return ''; }, clearTyped: angular.noop, addTag: angular.noop, setName: angular.noop,
            clear: angular.noop
        };
        $timeout.flush(0);
    }
    function paste(tags) {
        $scope.tagAdded(tags[0], $scope.form.tags.concat(tags));
        tags.slice(1).forEach(function (email) { $scope.tagAdded(email, $scope.form.tags); });
        $scope.$digest();
    }

    it('decides four queued look-ups together within the limit, in one message', function () {
        open();
        paste([A, B, C, D]);
        expect(directory.asked).toEqual([A]);
        $timeout.flush(59000);
        expect($scope.pending).toBe(4);
        expect(boxes()).toEqual([]);
        $timeout.flush(1000);
        expect($scope.pending).toBe(0);
        expect(boxes()).toEqual([[A, B, C, D].join(', ') + ' could not be looked up. ' + NO_ANSWER]);
        // Decided while they waited: never sent.
        expect(directory.asked).toEqual([A]);
        expect($scope.form.tags).toEqual([A, B, C, D]);
    });

    it('decides a look-up asked later within the limit from its own asking', function () {
        open();
        paste([A]);
        $timeout.flush(30000);
        paste([B]);
        $timeout.flush(30000);
        expect($scope.pending).toBe(1);
        $timeout.flush(30000);
        expect($scope.pending).toBe(0);
        expect(boxes()).toEqual([A + ', ' + B + ' could not be looked up. ' + NO_ANSWER]);
    });

    it('tells the look-ups an Add/Invite waited for in one message, and sends nothing for them', function () {
        open();
        paste([A, B]);
        $scope.addInvite();
        $timeout.flush(60000);
        expect(boxes()).toEqual([A + ', ' + B + ' could not be looked up, so they were neither added nor invited. ' + NO_ANSWER]);
        expect(hvFake.services.requests.filter(function (request) { return /Users/.test(request.factory); }).length).toBe(0);
    });

    it('neither sends nor tells the look-ups of a form that was left, and looks its tags up when it is opened again', function () {
        open();
        paste([A, B, C]);
        $scope.$destroy();
        $rootScope.$digest();
        expect($scope.pending).toBe(0);
        $timeout.flush(60000);
        // The search that was out ends as the request layer ends it.
        directory.callbacks[0](504, { _error: { message: NO_ANSWER } }, '', '');
        expect(directory.asked).toEqual([A]);
        expect(boxes()).toEqual([]);
        expect(ContactsCacheService.getEntries()).toEqual([A, B, C]);

        open();
        expect($scope.form.tags).toEqual([A, B, C]);
        expect($scope.pending).toBe(3);
        expect(directory.asked).toEqual([A, A]);
        directory.callbacks[1](200, { users: {} }, '', 'OK');
        expect(directory.asked).toEqual([A, A, B]);
        directory.callbacks[2](200, { users: {} }, '', 'OK');
        directory.callbacks[3](200, { users: {} }, '', 'OK');
        expect($scope.pending).toBe(0);
        expect([A, B, C].every(ContactsCacheService.isNoSuchUser)).toBe(true);
        expect(boxes()).toEqual([]);
    });
});
