// The add-or-invite form's e-mail tag box (Select2 tags without a drop-down): a blank or a comma
// ends an entry, text that is not an e-mail address stays typed. The controller gets an API on
// its scope: typedText(), clearTyped(), addTag(email), clear().
angular.module('hv.Main.Contacts').directive('hvAddContactsInput', ['$timeout', 'UtilsService',
    function ($timeout, UtilsService) {
        return {
            restrict: 'A',
            scope: { tags: '=hvAddContactsInput', onAdded: '&', onRemoved: '&', api: '=' },
            link: function (scope, element) {
                var $element = angular.element(element);
                function escape(text) { return angular.element('<div>').text(text).html(); }

                $element.select2({
                    tags: [],
                    multiple: true,
                    tokenSeparators: [',', ' '],
                    placeholder: 'Enter contact email...',
                    dropdownCssClass: 'hv-select2-no-dropdown',
                    selectOnBlur: false,
                    formatNoMatches: function () { return ''; },
                    // An entry ends at a blank or a comma; an invalid address stays typed.
                    tokenizer: function (input, selection, select) {
                        var match = /^([^, ]*)[, ]/.exec(input);
                        if (!match)
                            return undefined;
                        var email = match[1].toLowerCase();
                        if (email && !UtilsService.validateEmail(email))
                            return undefined;
                        if (email)
                            select({ id: email, text: email });
                        return input.substring(match[0].length);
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
                function current() { return ($element.select2('data') || []).map(function (item) { return item.id; }); }
                function render() {
                    var typed = searchInput().val();
                    $element.select2('data', (scope.tags || []).map(function (email) { return { id: email, text: email }; }));
                    searchInput().val(typed);
                }

                // The list never shows, yet while it is open Select2 lays a mask over the whole
                // page to close it on a click outside. That click (on "Add/Invite") would close
                // the list, which empties the typed text, and never reach what it was aimed at.
                $element.on('select2-open', function () { angular.element('#select2-drop-mask').hide(); });

                $element.on('change', function (event) {
                    scope.$apply(function () {
                        scope.tags = current();
                        if (event.added)
                            scope.onAdded({ email: event.added.id });
                        if (event.removed)
                            scope.onRemoved({ email: event.removed.id });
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
                        if (scope.tags.indexOf(email) < 0)
                            scope.tags = scope.tags.concat([email]);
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
                $timeout(render);
                scope.$on('$destroy', function () { $element.select2('destroy'); });
            }
        };
    }]);
