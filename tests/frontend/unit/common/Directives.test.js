describe('the shared directives', function () {
    var $compile, $rootScope, $timeout;
    beforeEach(module('hv.Common'));
    beforeEach(inject(function (_$compile_, _$rootScope_, _$timeout_) {
        $compile = _$compile_;
        $rootScope = _$rootScope_;
        $timeout = _$timeout_;
    }));

    it('hvParsedUrls links web, ftp and mail addresses from text and never turns text into markup', function () {
        var scope = $rootScope.$new();
        scope.text = 'see https://example.com/a?b=1, www.example.org and <img src=x onerror="window.hvOwned=1"> ' +
                     'javascript:alert(1) mailto:ann@example.com ftp://old.example.com';
        var element = $compile('<p hv-parsed-urls="text"></p>')(scope);
        scope.$digest();
        var links = element[0].querySelectorAll('.hv-parsed-url');
        expect(Array.prototype.map.call(links, function (l) { return l.textContent; }))
            .toEqual(['https://example.com/a?b=1', 'www.example.org', 'mailto:ann@example.com', 'ftp://old.example.com']);
        expect(element[0].querySelector('img')).toBeNull();
        expect(element[0].textContent).toBe(scope.text);
        links[1].click();
        expect(hvFake.ui.browseUrl.calls).toEqual([['http://www.example.org']]);
        scope.text = 'plain';
        scope.$digest();
        expect(element[0].innerHTML).toBe('plain');
    });

    it('hvCheckbox flips its model on click and on the space bar', function () {
        var scope = $rootScope.$new();
        scope.model = { on: false };
        var element = $compile('<span hv-checkbox ng-model="model.on"></span>')(scope);
        scope.$digest();
        element.triggerHandler('click');
        expect(scope.model.on).toBe(true);
        expect(element.hasClass('active')).toBe(true);
        element.triggerHandler({ type: 'keydown', keyCode: 32 });
        expect(scope.model.on).toBe(false);
        element.triggerHandler({ type: 'keydown', keyCode: 13 });
        expect(scope.model.on).toBe(false);
    });

    it('hvOnEnter runs its expression once per Enter and swallows the key', function () {
        var scope = $rootScope.$new();
        scope.sent = 0;
        var element = $compile('<input hv-on-enter="sent = sent + 1">')(scope);
        var prevented = 0;
        ['keydown', 'keypress'].forEach(function (type) {
            element.triggerHandler({ type: type, which: 13, keyCode: 13, preventDefault: function () { prevented += 1; } });
        });
        element.triggerHandler({ type: 'keydown', which: 65, keyCode: 65 });
        expect(scope.sent).toBe(1);
        expect(prevented).toBe(2);
    });

    it('hvContactName and hvContactStatus show an unknown account as its address, offline', function () {
        var scope = $rootScope.$new();
        scope.account = 'bob\\40example.com@halvoren.com';
        var name = $compile('<span hv-contact-name="account"></span>')(scope);
        var status = $compile('<span hv-contact-status="account"></span>')(scope);
        scope.$digest();
        expect(name.text()).toBe('bob@example.com');
        expect(status.hasClass('offline')).toBe(true);
    });

    it('hvContactAvatar shows a picture by kind until the avatar arrives, and limits its size', inject(function (HvImages) {
        var scope = $rootScope.$new();
        scope.person = 'bob\\40example.com@halvoren.com';
        scope.project = { account: 'projects\\40morvanta@halvoren.com', name: 'Projects', destination: { id: 'projects@morvanta' } };
        scope.projectText = 'projects@halvoren.com';
        scope.form = { account: 'form0123456789abcdefghijklmn@halvoren.com', name: 'Form' };
        var person = $compile('<span hv-contact-avatar="person" width="300" max-width="250"></span>')(scope);
        var project = $compile('<span hv-contact-avatar="project"></span>')(scope);
        var form = $compile('<span hv-contact-avatar="form"></span>')(scope);
        var projectText = $compile('<span hv-contact-avatar="projectText"></span>')(scope);
        scope.$digest();
        expect(person.find('img').attr('src')).toBe(HvImages.defaultAvatar);
        expect(person.find('img').attr('width')).toBe('200');
        expect(project.find('img').attr('src')).toBe(HvImages.projectAvatar);
        expect(form.find('img').attr('src')).toBe(HvImages.formAvatar);
        expect(projectText.find('img').attr('src')).toBe(HvImages.projectAvatar);
        expect(project.find('img').attr('title')).toBe('Projects');
        hvFake.shell.avatarAvailable.emit('bob\\40example.com@halvoren.com', 'data:image/png;base64,AAAA');
        $timeout.flush();
        expect(person.find('img').attr('src')).toBe('data:image/png;base64,AAAA');
    }));
});
