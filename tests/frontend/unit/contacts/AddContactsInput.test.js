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
});
