// "Add contact and send" in the send view: an address nobody in the list has is looked up in the
// directory, then added (a user of the service) or invited (an address nobody has), and becomes
// the recipient only once that was done. The engine answers as its directory, middle tier and
// roster would; each row says what it answers.
describe('"Add contact and send" in the send view', function () {
    var $scope, $timeout, engine, SUFFIX, SendFileCacheService, ContactsService;
    var FAY = 'fay@example.com', ZED = 'zed@nowhere.net';
    var NO_LINK = 'The messaging server cannot be reached now. Please try again later.';
    var NO_ANSWER = 'No answer came in time. Please try again.';

    function account(email) { return email.replace('@', '\\40') + SUFFIX; }
    function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }
    function boxes() { return hvFake.ui.showMessageBox.calls.map(function (args) { return args[1]; }); }

    function Engine() {
        var self = { users: {}, search: 'answer', roster: 200, posted: [], contacts: {}, heldSearches: [], sent: [] };
        self.backend = function (method, url, data, callback) {
            var query = /^users\?Username=1&search=([^&]*)&depth=1$/.exec(url);
            if (query) {
                if (self.search === 'silent')
                    return undefined;
                if (self.search === 'refused')
                    return callback(409, { users: {}, _error: { message: NO_LINK } }, '', '');
                var users = {};
                var email = decodeURIComponent(query[1]);
                if (self.users[email])
                    users[account(email)] = {};
                // Answered later, when the test says.
                if (self.search === 'held')
                    return self.heldSearches.push(function () { callback(200, { users: users }, '', 'OK'); });
                return callback(200, { users: users }, '', 'OK');
            }
            var profile = /^users\/(.*)\?depth=0$/.exec(url);
            if (profile) {
                var body = {};
                body['users/' + profile[1]] = { firstName: 'Fay', lastName: 'Demo' };
                return callback(200, body, '', 'OK');
            }
            if (method === 'POST' && url === 'contacts') {
                self.posted.push(angular.fromJson(data).contacts);
                return self.roster === 200 ? callback(200, {}, '', 'OK')
                    : callback(self.roster, { _error: { message: NO_LINK } }, '', '');
            }
            if (method === 'GET' && /^contacts/.test(url))
                return callback(200, { contacts: self.contacts }, '', 'OK');
            // A send: the recipients of the upload posted, taken.
            if (method === 'POST' && url === 'uploads') {
                self.sent.push(Object.keys(angular.fromJson(data).uploads['@1'].recipients));
                return callback(200, {}, '', 'OK');
            }
            return undefined;
        };
        return self;
    }

    beforeEach(module('hv.Templates', 'hv.Main', function ($provide) {
        engine = Engine();
        $provide.value('$httpBackend', engine.backend);
    }));
    beforeEach(inject(function ($rootScope, $controller, _$timeout_, _SendFileCacheService_, _ContactsService_, APP_CONFIG) {
        $timeout = _$timeout_;
        SendFileCacheService = _SendFileCacheService_;
        ContactsService = _ContactsService_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        hvFake.shell.loggedInUserId = account('ann@example.com');
        $scope = $rootScope.$new();
        $controller('SendFileCtrl', { $scope: $scope });
        $controller('InfoFormCtrl', { $scope: $scope });
        $scope.$digest();
    }));
    // The page's document outlives each case: a view left behind would still listen to its keys.
    afterEach(function () { $scope.$destroy(); });

    // The middle tier answers the add or the invite with this status; only that of the address
    // when one is given.
    function answerServices(status, error, email) {
        hvFake.services.requests.filter(function (request) {
            return /Users/.test(request.factory) && !request.answered && (!email || request.args[0].indexOf(email) >= 0);
        }).forEach(function (request) {
            request.answered = true;
            request.answer(status, status ? '' : (error || 'Connection refused'));
        });
    }

    [
        { name: 'a user of the service', email: FAY, user: true, middleTier: 200,
          added: [[FAY]], invited: [], subscribed: [FAY], chosen: true, stale: true, shown: [] },
        { name: 'an address nobody has', email: ZED, middleTier: 200,
          added: [], invited: [[ZED]], subscribed: [], chosen: true, stale: true, shown: [] },
        { name: 'a look-up refused', email: FAY, user: true, search: 'refused',
          added: [], invited: [], subscribed: [], chosen: false,
          shown: [FAY + ' could not be looked up, so it was neither added nor invited. ' + NO_LINK] },
        { name: 'a look-up without an answer', email: FAY, user: true, search: 'silent',
          added: [], invited: [], subscribed: [], chosen: false,
          shown: [FAY + ' could not be looked up, so it was neither added nor invited. ' +
                  'No answer came in time. Please try again.'] },
        { name: 'the add refused by the middle tier', email: FAY, user: true, middleTier: 403,
          added: [[FAY]], invited: [], subscribed: [], chosen: false,
          shown: [FAY + ' could not be added. The service refused the request (403). Please try again later.'] },
        { name: 'the add without a link to the middle tier', email: FAY, user: true, middleTier: 0,
          added: [[FAY]], invited: [], subscribed: [], chosen: false,
          shown: [FAY + ' could not be added. Connection refused.'] },
        // Without an answer the service may or may not have done it: said so, and nobody chosen.
        { name: 'the add without an answer from the middle tier', email: FAY, user: true, middleTier: 0, error: NO_ANSWER,
          added: [[FAY]], invited: [], subscribed: [], chosen: false, stale: true,
          shown: ['No answer came in time, so it is not known whether ' + FAY + ' was added.'] },
        { name: 'the invite without an answer from the middle tier', email: ZED, middleTier: 0, error: NO_ANSWER,
          added: [], invited: [[ZED]], subscribed: [], chosen: false, stale: true,
          shown: ['No answer came in time, so it is not known whether ' + ZED + ' was invited.'] },
        { name: 'the invite refused', email: ZED, middleTier: 500,
          added: [], invited: [[ZED]], subscribed: [], chosen: false,
          shown: [ZED + ' could not be invited. The service refused the request (500). Please try again later.'] },
        { name: 'the roster refused', email: FAY, user: true, middleTier: 200, roster: 409,
          added: [[FAY]], invited: [], subscribed: [FAY], chosen: false,
          shown: [FAY + ' could not be added. ' + NO_LINK] }
    ].forEach(function (row) {
        it('adds, invites or says why not: ' + row.name, function () {
            if (row.user)
                engine.users[row.email] = true;
            engine.search = row.search || 'answer';
            engine.roster = row.roster || 200;
            $scope.addContactAndSend(row.email.toUpperCase() + ' ');
            $scope.$digest();
            // The spinner runs while the directory or the middle tier has not answered.
            expect($scope.adding).toBe(row.search === 'silent' || row.middleTier !== undefined);
            if (row.search === 'silent')
                $timeout.flush(60000);
            if (row.middleTier !== undefined)
                answerServices(row.middleTier, row.error);
            $scope.$digest();

            // Each element of what the middle tier is asked is an address, never a map.
            expect(made('createAddUsersRequest')).toEqual(row.added);
            expect(made('createInviteUsersRequest')).toEqual(row.invited);
            expect(engine.posted.map(function (contacts) { return Object.keys(contacts)[0]; }))
                .toEqual(row.subscribed.map(function (email) { return 'contacts/' + email; }));
            engine.posted.forEach(function (contacts) {
                expect(contacts['contacts/' + row.email]).toEqual({ contactId: account(row.email) });
            });
            expect(boxes()).toEqual(row.shown);
            expect($scope.sf.recipient()).toBe(row.chosen ? account(row.email) : null);
            expect($scope.adding).toBe(false);
            expect(ContactsService.newContactedAdded).toBe(!!row.stale);
        });
    });

    // The middle tier back after it gave no answer: a second click adds once and chooses her.
    it('adds once when tried again after the middle tier gave no answer', function () {
        engine.users[FAY] = true;
        $scope.addContactAndSend(FAY);
        $scope.$digest();
        answerServices(0, NO_ANSWER);
        $scope.$digest();
        expect($scope.adding).toBe(false);
        $scope.addContactAndSend(FAY);
        $scope.$digest();
        answerServices(200);
        $scope.$digest();
        expect(made('createAddUsersRequest')).toEqual([[FAY], [FAY]]);
        expect(engine.posted.length).toBe(1);
        expect(boxes()).toEqual(['No answer came in time, so it is not known whether ' + FAY + ' was added.']);
        expect($scope.sf.recipient()).toBe(account(FAY));
    });

    // Enter and then a click on the link, or a double-click on it, call for the action twice: the
    // second call while the first is under way (its look-up, then its add or invite) does nothing.
    [
        { name: 'an address nobody has', email: ZED, added: [], invited: [[ZED]], subscribed: 0 },
        { name: 'a user of the service', email: FAY, user: true, added: [[FAY]], invited: [], subscribed: 1 }
    ].forEach(function (row) {
        it('adds or invites once when asked again while under way: ' + row.name, function () {
            if (row.user)
                engine.users[row.email] = true;
            // Every search asked so far answered, in turn.
            function answerSearches() {
                while (engine.heldSearches.length) {
                    engine.heldSearches.shift()();
                    $scope.$digest();
                }
            }
            engine.search = 'held';
            $scope.addContactAndSend(row.email);
            $scope.$digest();
            $scope.addContactAndSend(row.email);
            $scope.$digest();
            answerSearches();
            $scope.addContactAndSend(row.email);
            $scope.$digest();
            answerSearches();
            expect($scope.adding).toBe(true);
            answerServices(200);
            $scope.$digest();
            expect(made('createAddUsersRequest')).toEqual(row.added);
            expect(made('createInviteUsersRequest')).toEqual(row.invited);
            expect(engine.posted.length).toBe(row.subscribed);
            expect(boxes()).toEqual([]);
            expect($scope.sf.recipient()).toBe(account(row.email));
            expect($scope.adding).toBe(false);
        });
    });

    // Someone who wrote first is in the list without being on the roster (the engine lists her
    // under "Unknown", no subscription either way); the view reads the list again and has her.
    function fayWroteFirst() {
        engine.contacts[account(FAY)] = { rosterNickName: FAY, groups: ['Unknown'], objectName: '', online: false,
                                          requestsSubscription: false, subscriptionTo: false, subscriptionFrom: false };
        engine.users[FAY] = true;
        // Reads within a second share one answer.
        var now = Date.now() + 2000;
        spyOn(Date, 'now').and.callFake(function () { return now; });
        ContactsService.newContactedAdded = true;
        $scope.$broadcast('contacts/update');
        $timeout.flush(5000);
    }

    // She is looked up and added like anybody new before she becomes the recipient.
    it('adds a person known only from her messages before choosing her', function () {
        fayWroteFirst();
        $scope.addContactAndSend(FAY);
        $scope.$digest();
        expect($scope.adding).toBe(true);
        answerServices(200);
        $scope.$digest();
        expect(made('createAddUsersRequest')).toEqual([[FAY]]);
        expect(engine.posted.map(function (contacts) { return Object.keys(contacts)[0]; })).toEqual(['contacts/' + FAY]);
        expect($scope.sf.recipient()).toBe(account(FAY));
    });

    // The box offers her as a match, so "Add contact and send" is not offered: taking her from
    // the box adds her the same way, once however often she is taken, and only then chooses her.
    it('adds a person known only from her messages when she is taken from the box, once', function () {
        fayWroteFirst();
        function take() {
            $scope.choice.recipient = { id: account(FAY), text: FAY };
            $scope.$digest();
        }
        take();
        expect($scope.sf.recipient()).toBeNull();
        expect($scope.adding).toBe(true);
        take();
        answerServices(200);
        $scope.$digest();
        expect(made('createAddUsersRequest')).toEqual([[FAY]]);
        expect(engine.posted.map(function (contacts) { return Object.keys(contacts)[0]; })).toEqual(['contacts/' + FAY]);
        expect($scope.sf.recipient()).toBe(account(FAY));
        expect(SendFileCacheService.loadForm().recipients).toEqual([account(FAY)]);

        // Taken again after another choice: she is held now.
        $scope.choice.recipient = null;
        $scope.$digest();
        take();
        expect(made('createAddUsersRequest')).toEqual([[FAY]]);
        expect(engine.posted.length).toBe(1);
        expect($scope.sf.recipient()).toBe(account(FAY));
        expect(boxes()).toEqual([]);
    });

    // The user moves on while she is being added (the middle tier answers late): what the user
    // chose last is the recipient when the add ends, and she is added all the same.
    var BOB = 'bob@example.com';
    [
        { name: 'someone else', taken: [FAY, BOB], chosen: BOB },
        { name: 'nobody', taken: [BOB, FAY, null], chosen: null },
        { name: 'someone else, then her again', taken: [FAY, BOB, FAY], chosen: FAY },
        { name: 'someone else after asking by her address', typed: FAY, taken: [BOB], chosen: BOB }
    ].forEach(function (row) {
        it('keeps the recipient chosen while a person known only from her messages is added: ' + row.name, function () {
            engine.contacts[account(BOB)] = { rosterNickName: 'Bob Demo', groups: [], objectName: '', online: true,
                                              requestsSubscription: false, subscriptionTo: true, subscriptionFrom: true };
            fayWroteFirst();
            if (row.typed) {
                $scope.addContactAndSend(row.typed);
                $scope.$digest();
            }
            row.taken.forEach(function (email) {
                $scope.choice.recipient = email ? { id: account(email), text: email } : null;
                $scope.$digest();
            });
            expect($scope.adding).toBe(true);
            answerServices(200);
            $scope.$digest();

            expect(made('createAddUsersRequest')).toEqual([[FAY]]);
            expect(engine.posted.map(function (contacts) { return Object.keys(contacts)[0]; })).toEqual(['contacts/' + FAY]);
            var chosen = row.chosen ? account(row.chosen) : null;
            expect($scope.sf.recipient()).toBe(chosen);
            expect($scope.choice.recipient ? $scope.choice.recipient.id : null).toBe(chosen);
            expect(SendFileCacheService.loadForm().recipients || []).toEqual(chosen ? [chosen] : []);
            expect(boxes()).toEqual([]);
            // She is held now: taken again, she is the recipient at once, without another add.
            $scope.choice.recipient = { id: account(FAY), text: FAY };
            $scope.$digest();
            expect($scope.sf.recipient()).toBe(account(FAY));
            expect(made('createAddUsersRequest')).toEqual([[FAY]]);
        });
    });

    // Leaving the view: a look-up not decided yet is dropped; an add or invite already asked for
    // still happens, but the view that was left says nothing and keeps no recipient.
    var LEFT = 'left.view@example.org';
    [
        { name: 'with its look-up pending', search: 'held', invited: [], listStale: false },
        { name: 'with its invite running', invite: 200, invited: [[LEFT]], listStale: true },
        { name: 'with its invite running, then refused', invite: 500, invited: [[LEFT]], listStale: false }
    ].forEach(function (row) {
        it('adds, invites or chooses nothing after the view was left ' + row.name, function () {
            engine.search = row.search || 'answer';
            $scope.addContactAndSend(LEFT);
            $scope.$digest();
            $scope.$destroy();
            engine.heldSearches.forEach(function (answer) { answer(); });
            if (row.invite)
                answerServices(row.invite);
            $timeout.flush(60000);
            expect(made('createAddUsersRequest')).toEqual([]);
            expect(made('createInviteUsersRequest')).toEqual(row.invited);
            expect(engine.posted).toEqual([]);
            expect(boxes()).toEqual([]);
            expect($scope.sf.recipient()).toBeNull();
            expect(SendFileCacheService.loadForm().recipients || []).toEqual([]);
            expect(ContactsService.newContactedAdded).toBe(row.listStale);
        });
    });

    // Signing out from the tray while an add runs, as the shell does it: it says that the sign-out
    // begins, then ends the requests still out ("Operation canceled", though the service may have
    // done what was asked), then the signed-in state turns off and the sign-in view replaces the
    // send view. Nothing of the add is said over the sign-in view, nobody is chosen, and nothing
    // throws.
    describe('signing out while an add runs', function () {
        var CANCELED = 'Operation canceled';
        beforeEach(inject(function (HostEvtManager) { HostEvtManager.init(); }));
        function signOut(cancel) {
            hvFake.ui.isLoggedIn = true;
            hvFake.ui.redirectToLogin.emit();
            if (cancel)
                answerServices(0, CANCELED);
            hvFake.ui.isLoggedIn = false;
            hvFake.ui.isLoggedInChanged.emit();
            $timeout.flush(50);
            $scope.$destroy();
        }

        [
            { name: 'its look-up pending', email: ZED, search: 'held', added: [], invited: [] },
            { name: 'its invitation out', email: ZED, cancel: true, added: [], invited: [[ZED]] },
            { name: 'its add out', email: FAY, user: true, cancel: true, added: [[FAY]], invited: [] }
        ].forEach(function (row) {
            it('ends it without a word: ' + row.name, function () {
                if (row.user)
                    engine.users[row.email] = true;
                engine.search = row.search || 'answer';
                $scope.addContactAndSend(row.email);
                $scope.$digest();
                expect($scope.adding).toBe(true);
                expect(function () {
                    signOut(row.cancel);
                    engine.heldSearches.forEach(function (answer) { answer(); });
                    $timeout.flush(60000);
                }).not.toThrow();
                expect(made('createAddUsersRequest')).toEqual(row.added);
                expect(made('createInviteUsersRequest')).toEqual(row.invited);
                expect(engine.posted).toEqual([]);
                expect(boxes()).toEqual([]);
                expect($scope.sf.recipient()).toBeNull();
                expect(SendFileCacheService.loadForm().recipients || []).toEqual([]);
                expect($scope.adding).toBe(false);
            });
        });

        // A refusal told before the sign-out: its message is closed over the sign-in view, once
        // the send view is gone. The view is not digested any more, and nothing throws.
        it('lets a message of its own be closed once the view is gone', function () {
            $scope.addContactAndSend(ZED);
            $scope.$digest();
            answerServices(500);
            $scope.$digest();
            expect(boxes()).toEqual([ZED + ' could not be invited. The service refused the request (500). Please try again later.']);
            signOut(false);
            spyOn($scope, '$apply').and.callThrough();
            spyOn($scope, '$digest').and.callThrough();
            expect(function () { hvFake.ui.answerLastBox(0); }).not.toThrow();
            expect($scope.$apply).not.toHaveBeenCalled();
            expect($scope.$digest).not.toHaveBeenCalled();
        });
    });

    // "Send to" itself, over the real Select2 in the test page's document, while the middle tier
    // answers each add or invite when the test says: what the user chose last is the recipient
    // once every add has ended, and each person asked for is added or invited all the same.
    describe('choosing while an add runs', function () {
        var QUINN = 'quinn.x@example.org', RITA = 'rita.x@example.org', BOB = 'bob@example.com';
        var view, box;

        function held(email, name) {
            engine.contacts[account(email)] = { rosterNickName: name, groups: [], objectName: '', online: true,
                                                requestsSubscription: false, subscriptionTo: true, subscriptionFrom: true };
        }
        beforeEach(inject(function ($compile, $templateCache, LoggedInUserService) {
            held(BOB, 'Bob Demo');
            // fay wrote first: listed, not held, and added before she is the recipient.
            engine.contacts[account(FAY)] = { rosterNickName: FAY, groups: ['Unknown'], objectName: '', online: false,
                                              requestsSubscription: false, subscriptionTo: false, subscriptionFrom: false };
            engine.users[FAY] = true;
            var now = Date.now() + 2000;
            spyOn(Date, 'now').and.callFake(function () { return now; });
            $scope.$broadcast('contacts/update');
            $timeout.flush(5000);
            spyOn(LoggedInUserService, 'isOnline').and.returnValue(true);
            SendFileCacheService.addItems([{ isFile: true, relpath: 'cut.mov', filesize: 10, filepath: '/home/ann/cut.mov' }]);
            $scope.sf.reload();
            // The view's form beside its send bar, as the program shows them.
            view = angular.element('<div>' + $templateCache.get('sf-info-form.tpl.html') +
                                   $templateCache.get('sendfile.tpl.html') + '</div>');
            angular.element(document.body).append(view);
            $compile(view)($scope);
            $scope.$digest();
            $timeout.flush();
            box = view.find('.sf-recipient');
        }));
        afterEach(function () {
            box.select2('close');
            view.remove();
        });

        // A click into the box and the text typed; then the first match is taken with Enter, or,
        // where nobody matches, "Add contact and send" is clicked. (Enter on an address nobody
        // has does what the click does; the browser test of the program presses it.) No digest
        // is run by hand: the page's own handlers run what the user's keys and clicks change.
        function enter(text) {
            var select2 = box.data('select2');
            select2.container.find('.select2-choice').trigger('mousedown');
            select2.search.val(text);
            select2.search.trigger('input');
            var link = select2.dropdown.find('.sf-add-contact');
            if (link.length)
                link[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
            else
                select2.search.trigger(angular.element.Event('keydown', { which: 13, keyCode: 13 }));
        }
        function shown() { return box.data('select2').container.find('.select2-chosen').text(); }

        [
            // The box reports no change when the recipient it shows is taken again.
            { name: 'the same recipient picked again', typed: [QUINN, 'bob'], answered: [QUINN],
              invited: [[QUINN]], chosen: BOB, shown: 'Bob Demo' },
            { name: 'another contact picked, known only from her messages', typed: [QUINN, 'fay'], answered: [FAY, QUINN],
              invited: [[QUINN]], added: [[FAY]], chosen: FAY, shown: FAY },
            { name: 'another address typed, answered first', typed: [QUINN, RITA], answered: [RITA, QUINN],
              invited: [[QUINN], [RITA]], chosen: RITA, shown: RITA },
            { name: 'another address typed, answered last', typed: [QUINN, RITA], answered: [QUINN, RITA],
              invited: [[QUINN], [RITA]], chosen: RITA, shown: RITA },
            { name: 'another address typed, then the first picked again', typed: [QUINN, RITA, QUINN], answered: [RITA, QUINN],
              invited: [[QUINN], [RITA]], chosen: QUINN, shown: QUINN }
        ].forEach(function (row) {
            it('keeps what the user chose last: ' + row.name, function () {
                enter('bob');
                expect($scope.sf.recipient()).toBe(account(BOB));
                row.typed.forEach(enter);
                expect($scope.adding).toBe(true);
                row.answered.forEach(function (email) {
                    answerServices(200, '', email);
                    $scope.$digest();
                });

                expect(made('createInviteUsersRequest')).toEqual(row.invited);
                expect(made('createAddUsersRequest')).toEqual(row.added || []);
                expect($scope.adding).toBe(false);
                expect(boxes()).toEqual([]);
                expect($scope.sf.recipient()).toBe(account(row.chosen));
                expect(SendFileCacheService.loadForm().recipients).toEqual([account(row.chosen)]);
                expect(shown()).toBe(row.shown);
            });
        });

        // Send while the person the user asked for last is being added, the box still showing bob:
        // it goes neither to bob nor to anybody, and stays so under "Adding contact..." until that
        // add ends; then it goes to the person added, and when she was not added nothing went and
        // the message says why, Send held until it is closed. An add the user moved away from
        // holds nothing back.
        function sendButton() { return view.find('.sf-send')[0]; }
        // Clicks on Send, as quick as the user's; the page's handlers run what they change.
        function press(times) {
            for (var i = 0; i < times; ++i)
                sendButton().click();
            $timeout.flush(0);
        }
        function addingShown() { return !view.find('.sf-adding').hasClass('ng-hide'); }
        // The middle tier's answer to the add of an address, or the directory's silence running
        // out.
        function answer(reply) {
            if (reply === 'no look-up answer')
                $timeout.flush(60000);
            else
                answerServices(reply[1], reply[2], reply[0]);
            $scope.$digest();
        }
        [
            { name: 'the add done', typed: [QUINN], after: [[QUINN, 200]], then: QUINN },
            { name: 'the add refused', typed: [QUINN], after: [[QUINN, 500]],
              shown: [QUINN + ' could not be invited. The service refused the request (500). Please try again later.'] },
            { name: 'the add without an answer', typed: [QUINN], after: [[QUINN, 0, NO_ANSWER]],
              shown: ['No answer came in time, so it is not known whether ' + QUINN + ' was invited.'] },
            { name: 'the look-up without an answer', search: 'silent', typed: [QUINN], after: ['no look-up answer'],
              shown: [QUINN + ' could not be looked up, so it was neither added nor invited. ' + NO_ANSWER] },
            { name: 'a person known only from her messages taken', typed: ['fay'], after: [[FAY, 200]], then: FAY },
            { name: 'another address typed, the first answered before Send', typed: [QUINN, RITA], before: [[QUINN, 200]],
              after: [[RITA, 200]], then: RITA },
            { name: 'another address typed, answered last', typed: [QUINN, RITA], after: [[QUINN, 200], [RITA, 200]],
              then: RITA },
            // What the user moved to is the recipient: Send goes there while the add still runs.
            { name: 'the recipient shown taken again', typed: [QUINN, 'bob'], sent: BOB, after: [[QUINN, 200]] },
            { name: 'another address typed and added first', typed: [QUINN, RITA], before: [[RITA, 200]], showing: RITA,
              sent: RITA, after: [[QUINN, 200]] }
        ].forEach(function (row) {
            it('sends to whom the user chose last, never to whom an add replaces: ' + row.name, function () {
                enter('bob');
                engine.search = row.search || 'answer';
                row.typed.forEach(enter);
                (row.before || []).forEach(answer);
                expect(addingShown()).toBe(true);
                expect(shown()).toBe(row.showing || 'Bob Demo');
                // A double-click on Send.
                press(2);
                expect(engine.sent).toEqual(row.sent ? [[account(row.sent)]] : []);
                expect(sendButton().disabled).toBe(!row.sent);
                row.after.forEach(answer);

                expect(addingShown()).toBe(false);
                expect(boxes()).toEqual(row.shown || []);
                expect(engine.sent).toEqual(row.sent ? [[account(row.sent)]] : []);
                if (row.shown) {
                    // A click that comes before the message is on the screen sends nothing either;
                    // once it is closed, Send is the user's again.
                    press(1);
                    expect(engine.sent).toEqual([]);
                    hvFake.ui.answerLastBox(0);
                    expect(sendButton().disabled).toBe(false);
                }
                if (row.then) {
                    expect(shown()).toBe(row.then);
                    expect(sendButton().disabled).toBe(false);
                    press(1);
                    expect(engine.sent).toEqual([[account(row.then)]]);
                }
            });
        });
    });
});
