// The add form's tag box over the real Select2, in the test page's document.
describe('the add form\'s tag box', function () {
    var scope, form, button;

    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function ($compile, $rootScope, $timeout) {
        scope = $rootScope.$new();
        scope.form = { tags: [] };
        scope.input = {};
        form = angular.element('<div><input type="hidden" hv-add-contacts-input="form.tags" api="input.api">' +
                               '<button type="button">Add/Invite</button></div>');
        angular.element(document.body).append(form);
        $compile(form)(scope);
        scope.$digest();
        $timeout.flush();
        button = form.find('button')[0];
    }));
    afterEach(function () {
        scope.$destroy();
        form.remove();
    });

    // A click into the box and typing open its list (never shown). Nothing may then cover the page:
    // Select2's mask would take the press aimed at the form's button and close the list, which
    // empties the typed text. The press on the button leaves the text for the button's click.
    it('leaves the page under it clickable while an address is typed', function () {
        // The placeholder the box shows is not typed text.
        expect(scope.input.api.typedText()).toBe('');
        form.find('.select2-choices').trigger('click');
        var search = form.find('input.select2-input');
        search.val('dave@example.com');
        search.trigger('input');
        expect(form.find('.select2-container').hasClass('select2-dropdown-open')).toBe(true);

        var mask = angular.element('#select2-drop-mask');
        expect(mask.length).toBe(1);
        expect(mask.css('display')).toBe('none');
        // The press lands on the mask wherever the mask shows.
        (mask.css('display') === 'none' ? angular.element(button) : mask).trigger('mousedown');
        search.trigger('blur');
        expect(scope.input.api.typedText()).toBe('dave@example.com');
    });

    // As a paste lands in the box: the text after what is typed, then the box's input event.
    function paste(text) {
        form.find('.select2-choices').trigger('click');
        var search = form.find('input.select2-input');
        search.val(scope.input.api.typedText() + text);
        search.trigger('input');
    }
    function shown() {
        return form.find('.select2-search-choice').map(function () { return angular.element(this).text().trim(); }).get();
    }

    var five = ['zack@example.com', 'abe@example.com', 'bea@example.com', 'cid@example.com', 'dot@example.com'];
    [
        { name: 'comma and blank, as a mail program copies', text: five.join(', ') + ', ', tags: five, typed: '' },
        { name: 'commas alone', text: five.join(',') + ',', tags: five, typed: '' },
        { name: 'blanks', text: five.join(' ') + ' ', tags: five, typed: '' },
        { name: 'semicolons and blanks', text: five.join('; ') + ';', tags: five, typed: '' },
        // The field turns pasted line breaks into blanks.
        { name: 'every separator mixed', text: 'zack@example.com,abe@example.com ; bea@example.com  cid@example.com,\tdot@example.com ',
          tags: five, typed: '' },
        { name: 'the last address still being typed', text: 'zack@example.com, abe@exam', tags: ['zack@example.com'],
          typed: 'abe@exam' },
        { name: 'an entry that is no address between two', text: 'zack@example.com, nobody, abe@example.com, ',
          tags: ['zack@example.com', 'abe@example.com'], typed: 'nobody' },
        { name: 'capitals', text: 'Zack@Example.com, ABE@example.COM, ', tags: ['zack@example.com', 'abe@example.com'],
          typed: '' }
    ].forEach(function (row) {
        it('makes one tag of every pasted address: ' + row.name, function () {
            paste(row.text);
            expect(shown()).toEqual(row.tags);
            expect(scope.form.tags).toEqual(row.tags);
            expect(scope.input.api.typedText()).toBe(row.typed);
        });
    });

    it('keeps one tag per address when the same addresses are pasted again, in any case', function () {
        paste('paul@example.com quinn@example.com ');
        paste('paul@example.com, QUINN@example.com, ');
        paste('Paul@Example.com\n');
        expect(shown()).toEqual(['paul@example.com', 'quinn@example.com']);
        expect(scope.form.tags).toEqual(['paul@example.com', 'quinn@example.com']);
        scope.input.api.addTag('quinn@example.com');
        scope.$digest();
        expect(scope.form.tags).toEqual(['paul@example.com', 'quinn@example.com']);
    });
});
