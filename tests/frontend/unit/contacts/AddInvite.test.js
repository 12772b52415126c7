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
        expect(boxes().map(function (args) { return args[1]; })).toEqual(['No answer came in time. Please try again.']);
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
            expect(boxes().map(function (args) { return args[1]; })).toEqual([NO_ANSWER]);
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
              shown: [NO_ANSWER], kept: ['cy@x.com'] },
            { answer: 'a refusal', lookUp: function () { refused('cy@x.com'); }, added: [], invited: [],
              shown: ['cy@x.com could not be looked up, so it was neither added nor invited. ' +
                      'The messaging server cannot be reached now.'],
              kept: ['cy@x.com'] }
        ].forEach(function (row) {
            it('looks it up again at the click, which then gets ' + row.answer, function () {
                row.lookUp();
                if (row.added.length)
                    $httpBackend.expectPOST('contacts').respond({});
                $scope.addInvite();
                $httpBackend.flush();
                hvFake.services.requests.forEach(function (request) { request.answer(200, ''); });
                $scope.$digest();
                $timeout.flush(1000);
                expect(made('createAddUsersRequest')).toEqual(row.added);
                expect(made('createInviteUsersRequest')).toEqual(row.invited);
                expect(boxes().slice(1).map(function (args) { return args[1]; })).toEqual(row.shown);
                expect($scope.form.tags).toEqual(row.kept);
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
            $httpBackend.flush();
            hvFake.services.requests.forEach(function (request) { request.answer(200, ''); });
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

    // The middle tier answers at once, the messaging server never: the form stays busy (its
    // spinner) until the request layer ends the request, then shows the layer's message and
    // keeps the tags for another try. An engine's refusal is shown by its own message.
    [
        { status: 504, error: { message: 'No answer came in time. Please try again.' },
          shown: 'No answer came in time. Please try again.' },
        { status: 409, error: { message: 'The messaging server cannot be reached now.' },
          shown: 'The messaging server cannot be reached now.' }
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
            expect(ContactsService.newContactedAdded).toBe(false);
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
});
