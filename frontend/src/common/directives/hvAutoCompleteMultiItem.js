// A multiple-choice Select2 box over the view's items (value = account, text = name) bound to the
// receivers list. Texts are escaped in the list and in the choices.
angular.module('hv.Common')
    .directive('hvAutoCompleteMultiItem', ['$timeout', function ($timeout) {
        function escapeHtml(text) {
            return String(text === undefined || text === null ? '' : text).replace(/[&<>"'\/]/g, function (c) {
                return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '/': '&#47;' }[c];
            });
        }
        return {
            restrict: 'A',
            scope: { items: '=', receivers: '=', onSelected: '&', placeholder: '@' },
            template: '<input type="hidden" class="hv-autocomplete">',
            link: function (scope, element) {
                var input = jQuery(element.find('input')[0]);
                function data() {
                    return (scope.items || []).map(function (item) {
                        var account = item.getAccount ? item.getAccount() : item.account;
                        var name = item.getName ? item.getName() : item.name;
                        return { id: account, text: name || account, disabled: item.disabled === true };
                    });
                }
                function format(entry) { return escapeHtml(entry.text); }
                input.select2({
                    multiple: true,
                    placeholder: scope.placeholder || '',
                    data: function () { return { results: data() }; },
                    formatResult: format,
                    formatSelection: format,
                    escapeMarkup: function (markup) { return markup; }
                });
                // Highlighting wraps around the list and skips disabled and chosen entries.
                var select2 = input.data('select2');
                if (select2 && select2.moveHighlight) {
                    var move = select2.moveHighlight;
                    select2.moveHighlight = function (delta) {
                        var choices = this.findHighlightableChoices();
                        var index = this.highlight();
                        if (choices.length > 0 && ((delta > 0 && index >= choices.length - 1) || (delta < 0 && index <= 0))) {
                            this.highlight(delta > 0 ? 0 : choices.length - 1);
                            return;
                        }
                        move.call(this, delta);
                    };
                    select2.ensureHighlightVisible = angular.noop;
                }
                function render() {
                    var chosen = (scope.receivers || []).map(function (account) {
                        var match = data().filter(function (entry) { return entry.id === account; })[0];
                        return match || { id: account, text: account };
                    });
                    input.select2('data', chosen);
                }
                input.on('change', function () {
                    var accounts = (input.select2('data') || []).map(function (entry) { return entry.id; });
                    scope.$apply(function () {
                        scope.receivers = accounts;
                        $timeout(function () { scope.onSelected({ receivers: accounts }); });
                    });
                });
                scope.$watchCollection('receivers', render);
                scope.$watchCollection('items', render);
                scope.$on('$destroy', function () { input.select2('destroy'); });
            }
        };
    }]);
