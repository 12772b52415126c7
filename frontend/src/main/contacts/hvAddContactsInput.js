// The add-or-invite form's e-mail tag box (Select2 tags without a drop-down): a comma, a semicolon,
// a blank or a line break ends an entry, text that is not an e-mail address stays typed. The
// controller gets an API on its scope: typedText(), clearTyped(), addTag(email), setName(email,
// name), clear(); on-added and on-removed get the changed address and the tags as shown. While
// "locked" is true the box takes no typing and no removal, and looks disabled.
angular.module('hv.Main.Contacts').directive('hvAddContactsInput', ['$timeout', 'UtilsService', 'AddressList',
    function ($timeout, UtilsService, AddressList) {
        return {
            restrict: 'A',
            scope: { tags: '=hvAddContactsInput', onAdded: '&', onRemoved: '&', api: '=', locked: '=?' },
            link: function (scope, element) {
                var $element = angular.element(element);
                function escape(text) { return angular.element('<div>').text(text).html(); }

                $element.select2({
                    tags: [],
                    multiple: true,
                    tokenSeparators: [',', ';', ' ', '\n'],
                    placeholder: 'Enter contact email...',
                    dropdownCssClass: 'hv-select2-no-dropdown',
                    selectOnBlur: false,
                    formatNoMatches: function () { return ''; },
                    // Every entry that a separator ends becomes a tag in one go, as addresses are
                    // pasted (", " from a mail program, blanks, line breaks, in any mix). An address
                    // that is already a tag is not added again; an invalid entry stays typed, with
                    // the text after the last separator.
                    tokenizer: function (input, selection, select) {
                        var pieces = AddressList.split(input);
                        var taken = {};
                        (selection || []).forEach(function (item) { taken[String(item.id).toLowerCase()] = true; });
                        var invalid = [];
                        var anyAddress = false;
                        pieces.entries.forEach(function (entry) {
                            var email = entry.toLowerCase();
                            if (!UtilsService.validateEmail(email))
                                return invalid.push(entry);
                            anyAddress = true;
                            if (!taken[email]) {
                                taken[email] = true;
                                select({ id: email, text: email });
                            }
                        });
                        // Text without an address in it stays as typed, blanks and all.
                        if (!anyAddress)
                            return undefined;
                        return invalid.concat(pieces.rest ? [pieces.rest] : []).join(' ');
                    },
                    createSearchChoice: function (term) {
                        var email = String(term).trim().toLowerCase();
                        return UtilsService.validateEmail(email) ? { id: email, text: email } : null;
                    },
                    formatSelection: function (item) {
                        var name = scope.names && scope.names[item.id];
                        return escape(name || item.text);
                    },
                    // On the tag itself: Select2 replaces the element formatSelection gets.
                    formatSelectionCssClass: function (item) {
                        return scope.names && scope.names[item.id] ? 'contact-exists' : undefined;
                    },
                    formatResult: function (item) { return escape(item.text); },
                    escapeMarkup: function (markup) { return markup; }
                });

                function searchInput() { return $element.select2('container').find('input.select2-input'); }
                // One tag per address, whatever Select2 was handed.
                function current() {
                    return AddressList.unique(($element.select2('data') || []).map(function (item) { return item.id; }));
                }
                function render() {
                    var typed = searchInput().val();
                    $element.select2('data', (scope.tags || []).map(function (email) { return { id: email, text: email }; }));
                    searchInput().val(typed);
                }

                // The list never shows, yet while it is open Select2 lays a mask over the whole
                // page to close it on a click outside. That click (on "Add/Invite") would close
                // the list, which empties the typed text, and never reach what it was aimed at.
                $element.on('select2-open', function () { angular.element('#select2-drop-mask').hide(); });

                // The controller is handed the tags as shown, with the change: the binding to its
                // list follows only after this digest.
                $element.on('change', function (event) {
                    scope.$apply(function () {
                        var tags = current();
                        var shown = ($element.select2('data') || []).length;
                        scope.tags = tags;
                        // Select2 was handed an address twice: it shows each once again.
                        if (tags.length !== shown)
                            render();
                        if (event.added)
                            scope.onAdded({ email: event.added.id, tags: tags });
                        if (event.removed)
                            scope.onRemoved({ email: event.removed.id, tags: tags });
                    });
                });

                scope.names = {};
                scope.api = {
                    // The placeholder shows as the field's text while nothing is typed.
                    typedText: function () {
                        var search = searchInput();
                        return search.hasClass('select2-default') ? '' : String(search.val() || '').trim();
                    },
                    clearTyped: function () { searchInput().val(''); },
                    addTag: function (email) {
                        scope.tags = AddressList.unique((scope.tags || []).concat([email]));
                        render();
                    },
                    setName: function (email, name) {
                        scope.names[email] = name;
                        render();
                    },
                    clear: function () {
                        scope.tags = [];
                        searchInput().val('');
                        render();
                    }
                };
                scope.$watch('locked', function (locked) { $element.select2('enable', locked !== true); });
                $timeout(render);
                scope.$on('$destroy', function () { $element.select2('destroy'); });
            }
        };
    }]);
