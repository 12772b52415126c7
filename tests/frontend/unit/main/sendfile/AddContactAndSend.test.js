// "Add contact and send" in the send view: an address nobody in the list has is looked up in the
// directory, then added (a user of the service) or invited (an address nobody has), and becomes
// the recipient only once that was done. The engine answers as its directory, middle tier and
// roster would; each row says what it answers.
describe('"Add contact and send" in the send view', function () {
    var $scope, $timeout, engine, SUFFIX;
    var FAY = 'fay@example.com', ZED = 'zed@nowhere.net';
    var NO_LINK = 'The messaging server cannot be reached now. Please try again later.';

    function account(email) { return email.replace('@', '\\40') + SUFFIX; }
    function made(factory) { return hvFake.services.made(factory).map(function (r) { return r.args[0]; }); }
    function boxes() { return hvFake.ui.showMessageBox.calls.map(function (args) { return args[1]; }); }

    function Engine() {
        var self = { users: {}, search: 'answer', roster: 200, posted: [] };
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
                return callback(200, { contacts: {} }, '', 'OK');
            return undefined;
        };
        return self;
    }

    beforeEach(module('hv.Main', function ($provide) {
        engine = Engine();
        $provide.value('$httpBackend', engine.backend);
    }));
    beforeEach(inject(function ($rootScope, $controller, _$timeout_, APP_CONFIG) {
        $timeout = _$timeout_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
        hvFake.shell.loggedInUserId = account('ann@example.com');
        $scope = $rootScope.$new();
        $controller('SendFileCtrl', { $scope: $scope });
        $controller('InfoFormCtrl', { $scope: $scope });
        $scope.$digest();
    }));

    // The middle tier answers the add or the invite with this status.
    function answerServices(status) {
        hvFake.services.requests.filter(function (request) { return /Users/.test(request.factory); })
            .forEach(function (request) { request.answer(status, status ? '' : 'Connection refused'); });
    }

    [
        { name: 'a user of the service', email: FAY, user: true, middleTier: 200,
          added: [[FAY]], invited: [], subscribed: [FAY], chosen: true, shown: [] },
        { name: 'an address nobody has', email: ZED, middleTier: 200,
          added: [], invited: [[ZED]], subscribed: [], chosen: true, shown: [] },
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
                answerServices(row.middleTier);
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
        });
    });
});
