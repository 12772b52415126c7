describe('settings', function () {
    var $httpBackend, $rootScope, $controller, SettingsAccountService, SettingsSubscriptionService, SUFFIX;

    beforeEach(module('hv.Common', 'hv.Main.Settings', 'angularSpinner', 'hv.Templates'));
    beforeEach(inject(function (_$httpBackend_, _$rootScope_, _$controller_, _SettingsAccountService_,
                                _SettingsSubscriptionService_, APP_CONFIG) {
        $httpBackend = _$httpBackend_;
        $rootScope = _$rootScope_;
        $controller = _$controller_;
        SettingsAccountService = _SettingsAccountService_;
        SettingsSubscriptionService = _SettingsSubscriptionService_;
        SUFFIX = APP_CONFIG.JID_SUFFIX;
    }));

    it('maps the signed-in user to the account form and back, keeping what the form does not show', function () {
        var user = { firstName: 'Ann', lastName: 'Archer', jabberid: 'ann\\40x.com' + SUFFIX, userCountry: 'IE', userCity: 'Cork',
                     organization: 'Acme', url: 'https://acme.example', nickName: 'annie', _: { version: 7 },
                     phoneNumber: { '+353 1': { number: '+353 1', type: 2 }, '+353 2': { number: '+353 2', type: 1 } } };
        var model = SettingsAccountService.toModel(user);
        expect(model).toEqual({ firstName: 'Ann', lastName: 'Archer', email: 'ann@x.com', phone: '+353 1', country: 'IE',
                                city: 'Cork', company: 'Acme', website: 'https://acme.example' });
        expect(SettingsAccountService.toUser(user, model)).toEqual(user);

        model.phone = '+1 555';
        model.firstName = 'Anne';
        var back = SettingsAccountService.toUser(user, model);
        expect(back.firstName).toBe('Anne');
        expect(back.phoneNumber).toEqual({ '+1 555': { number: '+1 555', type: 1 }, '+353 2': { number: '+353 2', type: 1 } });
        expect(Object.keys(back.phoneNumber)[0]).toBe('+1 555');
        expect([back.nickName, back._]).toEqual(['annie', { version: 7 }]);
        expect(SettingsAccountService.toModel({})).toEqual({ firstName: '', lastName: '', email: '', phone: '', country: '',
                                                             city: '', company: '', website: '' });
    });

    it('describes a plan: amounts, period, usage share, and "data is empty" without dates', function () {
        var free = SettingsSubscriptionService.describe({ subscriptionPackage: 'free',
            currentBytes: { total: 2 * 1073741824, available: 1610612736 } });
        expect([free.free, free.total, free.used, free.usedPercent, free.hasPeriod]).toEqual([true, '2.0GB', '512.0MB', 25, false]);
        var paid = SettingsSubscriptionService.describe({ subscriptionPackage: 'pro', currentBytes: { total: 3, available: 1 },
            subscriptionLastRenewedAt: new Date(2026, 10, 1).getTime(), subscriptionRenewsAt: new Date(2026, 11, 22).getTime() });
        expect([paid.free, paid.usedPercent, paid.hasPeriod, paid.from, paid.to])
            .toEqual([false, 67, true, '1st November', '22nd December 2026']);
    });

    it('a plans answer without "plans" is the plan error', function () {
        var outcomes = [];
        SettingsSubscriptionService.fetchPlans().then(null, function (e) { outcomes.push(e); });
        hvFake.services.last('createUserPlansRequest').answer('network error');
        SettingsSubscriptionService.fetchPlans().then(function (plans) { outcomes.push(plans.length); });
        hvFake.services.last('createUserPlansRequest').answer({ plans: [{}, {}] });
        $rootScope.$digest();
        expect(outcomes).toEqual(['Could not load plan data because of error', 2]);
    });

    describe('the preferences tab', function () {
        var $scope;

        function settings(extra) {
            return angular.extend({ objectName: '', _: { version: 3 }, autoAcceptTransfers: true, autoS3BucketDiscover: true,
                                    selectedS3BucketName: '', jobsAutoAcceptLocation: '/home/ann/Downloads',
                                    hidePromptOnUserRemoval: false }, extra || {});
        }
        function open() {
            $scope = $rootScope.$new();
            $controller('SettingsSystemCtrl', { $scope: $scope });
        }

        it('gives settings without a transfer protocol 1 and saves them once', function () {
            $httpBackend.expectGET('settings').respond({ settings: settings() });
            $httpBackend.expectPUT('settings', function (body) { return JSON.parse(body).settings.transferProtocol === 1; })
                .respond({ settings: settings({ transferProtocol: 1, _: { version: 4 } }) });
            $httpBackend.expectGET('settings').respond({ settings: settings({ transferProtocol: 1, _: { version: 4 } }) });
            open();
            $httpBackend.flush();
            $httpBackend.verifyNoOutstandingExpectation();
            $httpBackend.verifyNoOutstandingRequest();
            expect($scope.settings._.version).toBe(4);
        });

        it('a save that meets a newer version shows the current values and says so', function () {
            $httpBackend.expectGET('settings').respond({ settings: settings({ transferProtocol: 2 }) });
            open();
            $httpBackend.flush();
            $httpBackend.expectPUT('settings').respond(409, { settings: settings({ transferProtocol: 2, autoAcceptTransfers: true,
                jobsAutoAcceptLocation: '/elsewhere', _: { version: 9 } }), _error: { message: 'Modification collision' } });
            $scope.toggle('autoAcceptTransfers');
            $scope.$digest();
            $httpBackend.flush();
            expect($scope.settings.autoAcceptTransfers).toBe(true);
            expect($scope.settings.jobsAutoAcceptLocation).toBe('/elsewhere');
            expect($scope.notice).toContain('changed elsewhere');
            $httpBackend.verifyNoOutstandingRequest();
        });

        it('stores a newly chosen download folder and leaves the same one alone', function () {
            $httpBackend.expectGET('settings').respond({ settings: settings({ transferProtocol: 2 }) });
            open();
            $httpBackend.flush();
            hvFake.ui.chooseFolderLocation.returns('/home/ann/Downloads');
            $scope.browse();
            $scope.$digest();
            $httpBackend.verifyNoOutstandingRequest();
            expect(hvFake.ui.chooseFolderLocation.calls[0]).toEqual(['Choose Destination Directory', '/home/ann/Downloads']);
            hvFake.ui.chooseFolderLocation.returns('/data/in');
            $httpBackend.expectPUT('settings', function (body) { return JSON.parse(body).settings.jobsAutoAcceptLocation === '/data/in'; })
                .respond({ settings: settings({ transferProtocol: 2, jobsAutoAcceptLocation: '/data/in', _: { version: 4 } }) });
            $httpBackend.expectGET('settings').respond({ settings: settings({ transferProtocol: 2, jobsAutoAcceptLocation: '/data/in' }) });
            $scope.browse();
            $scope.$digest();
            $httpBackend.flush();
            expect($scope.settings.jobsAutoAcceptLocation).toBe('/data/in');
        });
    });

    // The account tab as the program shows it, over the user ann's stored profile (country IE).
    describe('the account tab', function () {
        var $timeout, $document, view, saved, stored;
        var FRANCE = { value: 'FR', description: 'France' }, IRELAND = { value: 'IE', description: 'Ireland' };
        var USER = { firstName: 'Ann', lastName: 'A', userCountry: 'IE', userCity: 'Cork', _: { version: 1 } };

        beforeEach(inject(function (_$timeout_, _$document_) {
            $timeout = _$timeout_;
            $document = _$document_;
            saved = [];
            stored = USER;
            $httpBackend.whenGET('loggedInUser').respond(function () { return [200, { loggedInUser: stored }]; });
            $httpBackend.whenPUT('loggedInUser').respond(function (method, url, body) {
                var user = JSON.parse(body).loggedInUser;
                saved.push(user);
                return [200, { loggedInUser: angular.extend({}, user, { _: { version: 1 + saved.length } }) }];
            });
        }));
        afterEach(function () {
            if (view) {
                view.scope().$destroy();
                view.remove();
            }
            view = null;
        });

        // The country list's request (the page's start asks for it, and so does the tab) answered.
        function answerCountries(answer) {
            hvFake.services.last('createCountryListRequest').answer(answer);
            $rootScope.$digest();
        }
        // The tab opened; the stored profile is its answer, unless held for the test to give.
        function open(profileHeld) {
            inject(function ($compile, $templateCache) {
                view = $compile($templateCache.get('settings.account.tpl.html'))($rootScope.$new());
            });
            $document.find('body').append(view);
            $rootScope.$digest();
            if (!profileHeld)
                $httpBackend.flush();
        }
        function select() { return view[0].querySelector('select[name=country]'); }
        function offered() {
            return Array.prototype.map.call(select().options, function (option) { return option.textContent.trim(); });
        }
        function shown() {
            var option = select().options[select().selectedIndex];
            return option ? option.textContent.trim() : null;
        }
        function failureShown() { return !angular.element(view[0].querySelector('.hv-countries-failed')).hasClass('ng-hide'); }

        [
            { name: 'a list loaded before, then no answer', first: [FRANCE, IRELAND], then: 'network error',
              offered: ['', 'France', 'Ireland'], shown: 'Ireland', failed: false },
            { name: 'no list ever loaded', first: 'network error', then: 'network error',
              offered: ['', 'IE'], shown: 'IE', failed: true },
            { name: 'a list without the stored country', first: [FRANCE], then: [FRANCE],
              offered: ['', 'France', 'IE'], shown: 'IE', failed: false }
        ].forEach(function (row) {
            it('keeps and shows the stored country with ' + row.name + ', and a save keeps it', function () {
                answerCountries(row.first);
                open();
                answerCountries(row.then);
                expect(offered()).toEqual(row.offered);
                expect(shown()).toBe(row.shown);
                expect(failureShown()).toBe(row.failed);

                var city = angular.element(view[0].querySelector('input[name=city]'));
                city.val('Galway').triggerHandler('input');
                $timeout.flush(1500);
                $httpBackend.flush();
                expect(saved.map(function (user) { return [user.userCountry, user.userCity]; })).toEqual([['IE', 'Galway']]);
                expect(shown()).toBe(row.shown);
            });
        });

        // A field the form refuses (a name left empty or too long) stops no save: the other fields
        // are saved, and the refused one keeps its stored value and is marked.
        [
            { name: 'names stored empty, a country chosen', user: { userCountry: 'IE', _: { version: 1 } },
              country: 'France', saved: [['', '', 'FR', '']], marked: ['firstName', 'lastName'] },
            { name: 'a name emptied, a city typed', first: '', city: 'Galway',
              saved: [['Ann', 'A', 'IE', 'Galway']], marked: ['firstName'] },
            { name: 'a name too long, a country chosen', first: new Array(37).join('x'), country: 'France',
              saved: [['Ann', 'A', 'FR', 'Cork']], marked: ['firstName'] },
            { name: 'only a name emptied', first: '', saved: [], marked: ['firstName'] }
        ].forEach(function (row) {
            it('saves the fields the form takes with ' + row.name, function () {
                stored = row.user || USER;
                answerCountries([FRANCE, IRELAND]);
                open();
                answerCountries([FRANCE, IRELAND]);
                function field(name) { return angular.element(view[0].querySelector('[name=' + name + ']')); }
                if (row.first !== undefined)
                    field('firstName').val(row.first).triggerHandler('input');
                if (row.city)
                    field('city').val(row.city).triggerHandler('input');
                if (row.country) {
                    var option = Array.prototype.filter.call(select().options, function (o) {
                        return o.textContent.trim() === row.country;
                    })[0];
                    field('country').val(option.value).triggerHandler('change');
                }
                field('firstName').triggerHandler('blur');
                $timeout.flush(1500);
                if (row.saved.length)
                    $httpBackend.flush();
                expect(saved.map(function (user) {
                    return [user.firstName, user.lastName, user.userCountry, user.userCity];
                })).toEqual(row.saved);
                function marked() {
                    return Array.prototype.map.call(view[0].querySelectorAll('.form-group.has-error [name]'),
                                                    function (element) { return element.getAttribute('name'); });
                }
                expect(marked()).toEqual(row.marked);

                // The engine's push of the profile leaves a refused field as the user typed it.
                inject(function (LoggedInUserService) {
                    LoggedInUserService.setUserSync(angular.extend({}, saved[saved.length - 1] || stored, { _: { version: 9 } }));
                });
                $rootScope.$digest();
                if (row.first !== undefined)
                    expect(field('firstName').val()).toBe(row.first);
                expect(marked()).toEqual(row.marked);
            });
        });

        // A profile that comes while Last Name is being typed ("D" of "Demo"): the typing stays,
        // and so does an edit whose save failed; an untouched field, or one whose edit was saved,
        // shows the profile's value. The save that follows stores what was typed.
        [
            { name: 'the answer to the tab\'s own request', late: true,
              profile: null, shown: ['Ann', 'D', 'Cork'], saved: [['Ann', 'Demo', 'Cork']] },
            { name: 'a push after the city was saved', city: 'Galway',
              profile: { firstName: 'Anna', userCity: 'Dublin' }, shown: ['Anna', 'D', 'Dublin'],
              saved: [['Ann', 'A', 'Galway'], ['Anna', 'Demo', 'Dublin']] },
            { name: 'a push after the city\'s save failed', city: 'Galway', cityRefused: true,
              profile: { firstName: 'Anna' }, shown: ['Anna', 'D', 'Galway'], saved: [['Anna', 'Demo', 'Galway']] }
        ].forEach(function (row) {
            it('keeps what is typed when the profile arrives with ' + row.name, function () {
                function field(name) { return angular.element(view[0].querySelector('[name=' + name + ']')); }
                function shownNames() {
                    return ['firstName', 'lastName', 'city'].map(function (name) { return field(name).val(); });
                }
                answerCountries([FRANCE, IRELAND]);
                open(row.late);
                answerCountries([FRANCE, IRELAND]);
                if (row.city) {
                    if (row.cityRefused)
                        $httpBackend.expectPUT('loggedInUser').respond(500, '');
                    field('city').val(row.city).triggerHandler('input');
                    $timeout.flush(1500);
                    $httpBackend.flush();
                }
                field('lastName').val('D').triggerHandler('input');
                if (row.late) {
                    $httpBackend.flush();
                } else {
                    inject(function (LoggedInUserService) {
                        LoggedInUserService.setUserSync(angular.extend({}, USER, row.profile, { _: { version: 9 } }));
                    });
                    $rootScope.$digest();
                }
                expect(shownNames()).toEqual(row.shown);
                expect(shown()).toBe('Ireland');

                field('lastName').val('Demo').triggerHandler('input');
                $timeout.flush(1500);
                $httpBackend.flush();
                expect(saved.map(function (user) { return [user.firstName, user.lastName, user.userCity]; })).toEqual(row.saved);
                expect(shownNames()).toEqual(row.saved[row.saved.length - 1]);
            });
        });

        it('saves a cleared picture with the stored name when the name field is refused', function () {
            answerCountries([FRANCE, IRELAND]);
            open();
            answerCountries([FRANCE, IRELAND]);
            angular.element(view[0].querySelector('[name=firstName]')).val('').triggerHandler('input');
            angular.element(view[0].querySelector('.hv-clear-pic')).triggerHandler('click');
            $httpBackend.flush();
            expect(saved.map(function (user) { return user.firstName; })).toEqual(['Ann']);
        });

        // Leaving a field saves 50 ms later, while the user is already in the next one (clicked, or
        // reached with Tab): that field keeps the focus and takes her typing while the save runs,
        // and what she typed there is saved once the running save ends, whether she leaves the
        // field meanwhile, pauses long enough for its own save, or the running save fails. The
        // unit page never has the focus, so the test fires the blur a browser would.
        [
            { name: 'Last Name clicked after First Name, and left', from: ['firstName', 'Ann'], to: ['lastName', 'Demo'],
              leave: true, saved: [['Ann', '', 'Cork', ''], ['Ann', 'Demo', 'Cork', '']] },
            { name: 'Last Name clicked after First Name, typing paused', from: ['firstName', 'Ann'], to: ['lastName', 'Demo'],
              saved: [['Ann', '', 'Cork', ''], ['Ann', 'Demo', 'Cork', '']] },
            { name: 'Last Name clicked after First Name, whose save fails', from: ['firstName', 'Ann'], to: ['lastName', 'Demo'],
              leave: true, fails: true, saved: [['Ann', 'Demo', 'Cork', '']] },
            { name: 'the company reached with Tab from the city', from: ['city', 'Galway'], to: ['company', 'Acme'],
              leave: true, names: true, saved: [['Ann', 'A', 'Galway', ''], ['Ann', 'A', 'Galway', 'Acme']] }
        ].forEach(function (row) {
            it('keeps the focus and what is typed in the next field while a save runs: ' + row.name, function () {
                stored = row.names ? USER : { userCountry: 'IE', userCity: 'Cork', _: { version: 1 } };
                answerCountries([FRANCE, IRELAND]);
                open();
                answerCountries([FRANCE, IRELAND]);
                var from = view[0].querySelector('[name=' + row.from[0] + ']');
                var to = view[0].querySelector('[name=' + row.to[0] + ']');
                if (row.fails)
                    $httpBackend.expectPUT('loggedInUser').respond(500, '');
                from.focus();
                angular.element(from).val(row.from[1]).triggerHandler('input');
                from.dispatchEvent(new FocusEvent('blur'));
                to.focus();
                $timeout.flush(50);
                // The save runs (its answer held): the user is in the next field and types.
                expect(document.activeElement.getAttribute('name')).toBe(row.to[0]);
                expect(to.matches(':disabled')).toBe(false);
                angular.element(to).val(row.to[1]).triggerHandler('input');
                if (row.leave) {
                    to.dispatchEvent(new FocusEvent('blur'));
                    $timeout.flush(50);
                } else {
                    $timeout.flush(1500);
                }
                $httpBackend.flush();
                expect(saved.map(function (user) {
                    return [user.firstName, user.lastName, user.userCity, user.organization];
                })).toEqual(row.saved);
                expect([from.value, to.value]).toEqual([row.from[1], row.to[1]]);
                // Nothing is left to save.
                $timeout.flush(2000);
                $httpBackend.verifyNoOutstandingRequest();
            });
        });
    });

    describe('the password change', function () {
        var $scope;

        beforeEach(function () {
            $httpBackend.whenGET('loggedInUser').respond({ loggedInUser: { firstName: 'Ann', lastName: 'A', _: { version: 1 } } });
            hvFake.shell.isLoggedInUserPassword = hvFake.method(false).answersWith(function (candidate) { return candidate === 'right'; });
            $scope = $rootScope.$new();
            $controller('SettingsAccountCtrl', { $scope: $scope });
            $httpBackend.flush();
        });

        it('with a wrong current password says so and sends nothing', function () {
            angular.extend($scope.password, { current: 'wrong', next: 'n1', confirm: 'n1' });
            $scope.savePassword();
            $scope.$digest();
            expect($scope.password.incorrect).toBe(true);
            expect(hvFake.services.last('createChangeUserPasswordRequest')).toBeUndefined();
        });

        it('checks the confirmation, then sends the change and closes the form on success', function () {
            $scope.openPasswordForm();
            angular.extend($scope.password, { current: 'right', next: 'n1', confirm: 'n2' });
            $scope.savePassword();
            $scope.$digest();
            expect($scope.password.mismatch).toBe(true);
            expect(hvFake.services.last('createChangeUserPasswordRequest')).toBeUndefined();

            $scope.password.confirm = 'n1';
            $scope.passwordEdited();
            $scope.savePassword();
            $scope.$digest();
            var request = hvFake.services.last('createChangeUserPasswordRequest');
            expect(request.args).toEqual(['right', 'n1']);
            request.answer(500, 'server replied: Internal Server Error');
            $scope.$digest();
            expect($scope.password.error).toBe('Error happened, please try again later');
            $scope.savePassword();
            $scope.$digest();
            hvFake.services.last('createChangeUserPasswordRequest').answer(200, '');
            $scope.$digest();
            expect([$scope.password.open, $scope.password.current]).toEqual([false, '']);
        });

        // What a failed change says depends on what is known: a refusal gives its reason; without
        // an answer the service may or may not have changed it (the program signs in with the new
        // one from then on), and the form is emptied, since its current password is no longer the
        // one the program checks against; only other failures ask for a later try.
        [
            { name: 'a refusal with its reason', status: 400, text: 'The current password is wrong', kept: true,
              shown: 'Your password was not changed. The current password is wrong.' },
            { name: 'no answer in time', status: 0, text: 'No answer came in time. Please try again.', kept: false,
              shown: 'No answer came in time, so it is not known whether your password was changed. ' +
                     'If signing in with the new password is refused, use the previous one.' },
            { name: 'no link to the service', status: 0, text: 'Connection refused', kept: true,
              shown: 'Error happened, please try again later' },
            { name: 'a failure of the service', status: 500, text: 'server replied: Internal Server Error', kept: true,
              shown: 'Error happened, please try again later' }
        ].forEach(function (row) {
            it('says what is known after ' + row.name, function () {
                $scope.openPasswordForm();
                angular.extend($scope.password, { current: 'right', next: 'n1', confirm: 'n1' });
                $scope.savePassword();
                $scope.$digest();
                hvFake.services.last('createChangeUserPasswordRequest').answer(row.status, row.text);
                $scope.$digest();
                var p = $scope.password;
                expect(p.error).toBe(row.shown);
                expect([p.open, p.working]).toEqual([true, false]);
                expect([p.current, p.next, p.confirm]).toEqual(row.kept ? ['right', 'n1', 'n1'] : ['', '', '']);
                // An emptied form shows no "required" messages for the fields it emptied.
                if (!row.kept)
                    expect([p.submitted, p.currentEdited, p.nextEdited, p.confirmEdited].some(Boolean)).toBe(false);
            });
        });
    });
});
