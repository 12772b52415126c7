// Single-sign-on activation: a code equal to a source's short id selects that source.
angular.module('hv.ActivateSso')
    .directive('hvActivateSsoPanel', function () {
        return {
            restrict: 'A',
            templateUrl: 'hvActivateSsoPanel.tpl.html',
            scope: { config: '=', sources: '=', selectedSourceId: '=', selectedTitle: '=' },
            link: function (scope) {
                scope.sso = { code: '', error: '' };
                function selected() {
                    return (scope.sources || []).filter(function (source) {
                        return source._id === scope.selectedSourceId;
                    })[0];
                }
                scope.isNonDefault = function () {
                    var source = selected();
                    return !!source && source.name !== 'halvoren';
                };
                scope.back = function () {
                    scope.sso.code = '';
                    scope.sso.error = '';
                    scope.config.open = false;
                };
                scope.activate = function () {
                    var code = String(scope.sso.code || '').trim();
                    if (!code) {
                        scope.sso.error = 'Code is empty';
                        return;
                    }
                    var source = (scope.sources || []).filter(function (candidate) {
                        return candidate.shortId === code;
                    })[0];
                    if (!source) {
                        scope.sso.error = 'Code is not valid';
                        return;
                    }
                    scope.sso.error = '';
                    scope.sso.code = '';
                    scope.config.targetSourceId = source._id;
                    scope.selectedSourceId = source._id;
                };
                scope.restoreDefault = function () {
                    var source = (scope.sources || []).filter(function (candidate) {
                        return candidate.name === 'halvoren';
                    })[0];
                    if (source) {
                        scope.config.targetSourceId = source._id;
                        scope.selectedSourceId = source._id;
                    }
                };
            }
        };
    });
