describe('the sign-in screen', function () {
    var $rootScope, $compile, $timeout, $interval;
    var sources = [
        { _id: 'src-1', shortId: 'halvoren', name: 'halvoren', title: 'Halvoren', allowLogin: true, disabled: [] },
        { _id: 'src-7', shortId: 'acme-sso', name: 'acme', title: 'ACME Studios', allowLogin: true, disabled: [] }];

    beforeEach(function () {
        hvFake.services.getAuthSourcesListRequest.returns(sources);
        hvFake.shell.selectedAuthSource = 'src-1';
    });
    beforeEach(module('hv.Templates', 'hv.Login', 'hv.ActivateSso', 'hv.ProxySettings', 'angularSpinner'));
    beforeEach(inject(function (_$rootScope_, _$compile_, _$timeout_, _$interval_) {
        $rootScope = _$rootScope_;
        $compile = _$compile_;
        $timeout = _$timeout_;
        $interval = _$interval_;
    }));

    function render() {
        var element;
        inject(function ($templateCache) {
            element = $compile('<div ng-controller="LoginCtrl">' + $templateCache.get('login.tpl.html') + '</div>')($rootScope.$new());
        });
        $rootScope.$digest();
        return element;
    }
    function header(element) {
        return element[0].querySelector('.hv-sign-in .hv-login-header').textContent.trim();
    }
    function typeInto(input, text) {
        angular.element(input).val(text).triggerHandler('input');
        $rootScope.$digest();
    }

    it('marks an empty password and sends nothing', function () {
        var element = render();
        typeInto(element[0].querySelector('input[name=login]'), 'Ann@Example.com');
        angular.element(element[0].querySelector('form.hv-sign-in')).triggerHandler('submit');
        expect(hvFake.shell.jsSignInClicked.calls).toEqual([]);
        expect(angular.element(element[0].querySelector('input[name=password]')).hasClass('hv-missing')).toBe(true);
        expect(angular.element(element[0].querySelector('input[name=login]')).hasClass('hv-missing')).toBe(false);
        typeInto(element[0].querySelector('input[name=password]'), 'pw');
        angular.element(element[0].querySelector('form.hv-sign-in')).triggerHandler('submit');
        expect(hvFake.shell.jsSignInClicked.calls).toEqual([['ann\\40example.com', 'pw', false]]);
    });

    it('shows the shell\'s "Authentication failed" as a sentence a user understands, other texts unchanged', function () {
        var element = render();
        [['Authentication failed', 'Incorrect login details. Please try again or activate SSO.'],
         ['Connection problem, please try again later', 'Connection problem, please try again later']]
            .forEach(function (row) {
                inject(function (AuthService) { AuthService.authFail(row[0]); });
                $rootScope.$digest();
                expect(element[0].querySelector('.hv-login-error').textContent).toBe(row[1]);
            });
    });

    // The user name field takes the focus a moment after the screen shows, unless the user has
    // put it in a field of her own by then: her keys go where she put them.
    [
        { name: 'nothing focused', focused: 'login' },
        { name: 'the password clicked', click: 'input[name=password]', focused: 'password' },
        { name: 'the SSO code clicked in its panel', sso: true, click: '#hv-sso-code', focused: 'code' }
    ].forEach(function (row) {
        it('focuses the user name on showing with ' + row.name, function () {
            var element = render();
            angular.element(document.body).append(element);
            try {
                if (row.sso) {
                    element.scope().ssoPanel.open = true;
                    $rootScope.$digest();
                }
                if (row.click)
                    element[0].querySelector(row.click).focus();
                $timeout.flush(400);
                expect(document.activeElement.getAttribute('name')).toBe(row.focused);
            } finally {
                element.remove();
            }
        });
    });

    it('selects the source of an SSO code, and "Restore default" returns to the plain header', function () {
        var element = render();
        expect(header(element)).toBe('Sign In');
        element.scope().ssoPanel.open = true;
        $rootScope.$digest();
        var panel = element[0].querySelector('.hv-sso-panel');
        var code = panel.querySelector('#hv-sso-code');
        angular.element(panel.querySelector('form')).triggerHandler('submit');
        expect(panel.querySelector('.hv-sso-error').textContent).toBe('Code is empty');
        typeInto(code, 'nobody');
        angular.element(panel.querySelector('form')).triggerHandler('submit');
        expect(panel.querySelector('.hv-sso-error').textContent).toBe('Code is not valid');
        typeInto(code, 'acme-sso');
        angular.element(panel.querySelector('form')).triggerHandler('submit');
        expect(code.value).toBe('');
        expect(header(element)).toBe('Sign In with ACME Studios');
        expect(hvFake.shell.selectedAuthSource).toBe('src-7');
        expect(panel.querySelector('h2').textContent).toContain('( connected to ACME Studios )');
        angular.element(panel.querySelector('.hv-sso-restore')).triggerHandler('click');
        expect(header(element)).toBe('Sign In');
        expect(hvFake.shell.selectedAuthSource).toBe('src-1');
    });

    it('writes the proxy settings only when they changed, and refuses a port out of range', function () {
        hvFake.shell.proxySettings.returns({ type: 'socks5', host: 'p.example', port: 1080, login: '', password: '' });
        var element = render();
        var scope = element.scope();
        function openPanel() {
            scope.proxyPanel.open = true;
            $rootScope.$digest();
            return element[0].querySelector('.hv-proxy-panel');
        }
        function back(panel) {
            angular.element(panel.querySelector('.hv-back-link')).triggerHandler('click');
        }
        var panel = openPanel();
        expect(panel.querySelector('#hv-proxy-host').value).toBe('p.example');
        back(panel);
        expect(scope.proxyPanel.open).toBe(false);
        expect(hvFake.shell.setProxySettings.calls).toEqual([]);

        panel = openPanel();
        typeInto(panel.querySelector('#hv-proxy-port'), '70000');
        back(panel);
        expect(scope.proxyPanel.open).toBe(true);
        expect(panel.querySelector('.hv-proxy-error').textContent).toBe('Port must be a number from 1 to 65535');
        typeInto(panel.querySelector('#hv-proxy-port'), '3128');
        back(panel);
        expect(scope.proxyPanel.open).toBe(false);
        expect(hvFake.shell.setProxySettings.calls)
            .toEqual([[{ type: 'socks5', host: 'p.example', port: 3128, login: '', password: '' }]]);
    });

    it('disables the proxy fields for automatic detection and no proxy', function () {
        var element = render();
        element.scope().proxyPanel.open = true;
        $rootScope.$digest();
        var panel = element[0].querySelector('.hv-proxy-panel');
        expect(panel.querySelector('#hv-proxy-host').disabled).toBe(true);
        var select = angular.element(panel.querySelector('#hv-proxy-type'));
        select.scope().proxy.type = 'socks5';
        $rootScope.$digest();
        expect(panel.querySelector('#hv-proxy-host').disabled).toBe(false);
    });

    it('follows the shell\'s splash screen, keeping the last text when the shell gives none', function () {
        hvFake.ui.isSplashScreen = true;
        hvFake.ui.splashScreenText = 'Signing in...';
        var element = render();
        expect(element[0].querySelector('.hv-splash-text').textContent).toBe('Signing in...');
        hvFake.ui.splashScreenText = '';
        $interval.flush(200);
        expect(element[0].querySelector('.hv-splash-text').textContent).toBe('Signing in...');
        expect(angular.element(element[0].querySelector('.hv-login-forms')).hasClass('ng-hide')).toBe(true);
        hvFake.ui.isSplashScreen = false;
        $interval.flush(200);
        expect(angular.element(element[0].querySelector('.hv-login-forms')).hasClass('ng-hide')).toBe(false);
    });

    it('tells the reset e-mail\'s outcome in the user\'s words', function () {
        var element = render();
        var scope = element.scope();
        scope.view.section = 'forgot';
        $rootScope.$digest();
        var form = element[0].querySelector('form.hv-forgot');
        var email = form.querySelector('input[name=email]');
        function submit() {
            angular.element(form).triggerHandler('submit');
            $rootScope.$digest();
        }
        function shown() {
            return Array.prototype.filter.call(form.querySelectorAll('.text-danger'), function (p) {
                return !angular.element(p).hasClass('ng-hide');
            }).map(function (p) { return p.textContent; });
        }
        submit();
        expect(shown()).toEqual(['Email is required.']);
        typeInto(email, 'not-an-address');
        submit();
        expect(shown()).toEqual(['Email must be valid.']);
        typeInto(email, 'ann@example.com');
        submit();
        hvFake.services.last('createResetUserPasswordRequest').answer(404, 'not found', {});
        $rootScope.$digest();
        expect(shown()).toEqual(['Email address could not be found. Please try again.']);
        typeInto(email, 'ann@example.org');
        expect(shown()).toEqual([]);
        submit();
        hvFake.services.last('createResetUserPasswordRequest').answer(200, '', {});
        $rootScope.$digest();
        var box = hvFake.ui.showMessageBox.calls.pop();
        expect(box.slice(0, 4)).toEqual([':/images/frontend/hv-dialog-icon-security.png', 'New password sent',
            'Reset your password by clicking an appropriate button in email received. ' +
            'You can change this password in your account settings.', ['Close']]);
        hvFake.ui.answerLastBox(0);
        $timeout.flush(150);
        expect(scope.view.section).toBe('signIn');
        expect(email.value).toBe('');
    });
});
