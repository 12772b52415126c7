// The add-or-invite form as it is shown: its template, its controller and the real tag box, left
// and opened again as the user moves between screens. The directory answers at once: carol is a
// user of the service, nobody has any other address.
describe('the add-or-invite form over its tag box', function () {
    var $rootScope, $compile, $templateCache, $timeout, directory, form, scope, SUFFIX;
    var carol = 'carol@example.com', wrong = 'wrong@example.com', zed = 'zed@nowhere.net', yan = 'yan@nowhere.net';

    function account(email) { return email.replace('@', '\\40') + SUFFIX; }
    function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }

    // The engine's answers to the page's requests, each at once.
    function Directory() {
        var self = { asked: [] };
        self.backend = function (method, url, data, callback) {
            self.asked.push(method + ' ' + url);
            var query = /^users\?Username=1&search=([^&]*)&depth=1$/.exec(url);
            var users = {};
            if (query && decodeURIComponent(query[1]) === carol)
                users[account(carol)] = {};
            if (query)
                return callback(200, { users: users }, '', 'OK');
            var profile = /^users\/(.*)\?depth=0$/.exec(url);
            if (profile) {
                var body = {};
                body['users/' + profile[1]] = { firstName: 'Carol', lastName: 'Demo' };
                return callback(200, body, '', 'OK');
            }
            if (method === 'POST' && url === 'contacts')
                return callback(200, {}, '', 'OK');
            throw new Error('Unexpected request: ' + method + ' ' + url);
        };
        return self;
    }

    beforeEach(module('hv.Templates', 'hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts',
                      'angularSpinner', function ($provide) {
        directory = Directory();
        $provide.value('$httpBackend', directory.backend);
    }));
    beforeEach(inject(function (_$rootScope_, _$compile_, _$templateCache_, _$timeout_, APP_CONFIG) {
        $rootScope = _$rootScope_;
        $compile = _$compile_;
        $templateCache = _$templateCache_;
        $timeout = _$timeout_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        hvFake.shell.loggedInUserId = account('ann@example.com');
        // The tag's close button fades the tag out before it goes: at once here.
        angular.element.fx.off = true;
    }));
    afterEach(function () {
        if (form)
            leave();
        angular.element.fx.off = false;
    });

    function open() {
        scope = $rootScope.$new();
        form = angular.element('<div>' + $templateCache.get('contacts.addinvite.tpl.html') + '</div>');
        angular.element(document.body).append(form);
        $compile(form)(scope);
        scope.$digest();
        $timeout.flush(0);
    }
    function leave() {
        scope.$destroy();
        form.remove();
        form = null;
    }
    function paste(text) {
        form.find('.select2-choices').trigger('click');
        var search = form.find('input.select2-input');
        search.val(text);
        search.trigger('input');
    }
    function shown() {
        return form.find('.select2-search-choice').map(function () { return angular.element(this).text().trim(); }).get();
    }
    function removeWithItsCross(text) {
        form.find('.select2-search-choice').filter(function () { return angular.element(this).text().trim() === text; })
            .find('.select2-search-choice-close').trigger('click');
    }
    function addInvite() {
        form.find('.hv-add-invite-button').trigger('click');
        hvFake.services.requests.forEach(function (request) {
            if (!request.answered) {
                request.answered = true;
                request.answer(200, '');
            }
        });
    }

    // The steps in each order: what the form shows when it is opened again is what it showed when
    // it was left, and Add/Invite then sends just that.
    [
        { name: 'pasted, one removed with its cross, left', steps: function () {
            paste(carol + ' ' + wrong + ' ' + zed + ' ');
            removeWithItsCross(wrong);
        }, shown: ['Carol Demo', zed], added: [carol], invited: [zed] },
        { name: 'pasted, left at once', steps: function () {
            paste(zed + ' ');
            paste(yan + ' ');
        }, shown: [zed, yan], added: [], invited: [zed, yan] },
        { name: 'one removed, then one pasted, left', before: [wrong, zed], steps: function () {
            removeWithItsCross(wrong);
            paste(yan + ', ');
        }, shown: [zed, yan], added: [], invited: [zed, yan] },
        { name: 'the last one removed, left', before: [wrong], steps: function () {
            removeWithItsCross(wrong);
        }, shown: [], added: [], invited: [] }
    ].forEach(function (row) {
        it('shows again the tags it showed when it was left: ' + row.name, function () {
            if (row.before) {
                open();
                paste(row.before.join(' ') + ' ');
                leave();
            }
            open();
            row.steps();
            var before = shown();
            leave();
            open();
            expect(shown()).toEqual(before);
            expect(shown()).toEqual(row.shown);
            addInvite();
            $timeout.flush(1000);
            expect(made('createAddUsersRequest')).toEqual(row.added.length ? [row.added] : []);
            expect(made('createInviteUsersRequest')).toEqual(row.invited.length ? [row.invited] : []);
        });
    });

    // The same addresses pasted twice: each is sent once, and the form is done at once.
    it('adds a person pasted twice once', function () {
        open();
        paste(carol + ' ' + zed + ' ');
        paste(carol.toUpperCase() + ', ' + zed + ', ');
        expect(shown()).toEqual(['Carol Demo', zed]);
        addInvite();
        $timeout.flush(1000);
        expect(made('createAddUsersRequest')).toEqual([[carol]]);
        expect(made('createInviteUsersRequest')).toEqual([[zed]]);
        expect(directory.asked.filter(function (request) { return request === 'POST contacts'; }).length).toBe(1);
        expect(hvFake.ui.showMessageBox.calls.length).toBe(0);
        expect(shown()).toEqual([]);
    });

    // Add/Invite leaves in the form just what it has to try again: while it runs the box takes no
    // new address (it would be dropped, neither added nor invited) and shows that it is locked.
    it('takes no address while Add/Invite runs and takes it again once the answer came', function () {
        open();
        paste(zed + ' ');
        form.find('.hv-add-invite-button').trigger('click');
        expect(made('createInviteUsersRequest')).toEqual([[zed]]);
        paste(yan + ' ');
        expect(shown()).toEqual([zed]);
        expect(form.find('.select2-container').hasClass('select2-container-disabled')).toBe(true);

        hvFake.services.last('createInviteUsersRequest').answer(500, 'server replied: Internal Server Error');
        expect(shown()).toEqual([zed]);
        expect(form.find('.select2-container').hasClass('select2-container-disabled')).toBe(false);
        paste(yan + ' ');
        expect(shown()).toEqual([zed, yan]);
    });
});
