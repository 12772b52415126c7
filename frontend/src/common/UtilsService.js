// E-mail checks, account and e-mail conversions, a safe digest, a simple message box and the
// report of a page request that got no answer.
angular.module('hv.Common')
    .factory('UtilsService', ['APP_CONFIG', 'HostEnv', '$window', function (APP_CONFIG, HostEnv, $window) {
        var emailPattern = '^(([^<>()[\\]\\\\.,;:\\s@\\"]+(\\.[^<>()[\\]\\\\.,;:\\s@\\"]+)*)|(\\".+\\"))@((\\[[0-9]{1,3}\\.' +
            '[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\])|(([a-zA-Z\\-0-9]+\\.)+[a-zA-Z]{2,}))$';
        var emailRegex = new RegExp(emailPattern);
        return {
            getEmailRegex: function () { return new RegExp(emailPattern); },
            validateEmail: function (text) { return emailRegex.test(String(text)); },
            accountToEmail: function (account) {
                return String(account).replace(APP_CONFIG.JID_SUFFIX, '').replace('\\40', '@');
            },
            emailToAccount: function (email) {
                return String(email).replace('@', '\\40') + APP_CONFIG.JID_SUFFIX;
            },
            safeApply: function (scope, fn) {
                if (scope.$root.$$phase)
                    scope.$evalAsync(fn);
                else
                    scope.$apply(fn);
            },
            showSimpleOkMessage: function (text) {
                HostEnv.showMessageBox('', text, '', ['Ok'], '', false, angular.noop);
            },
            // A failed $http call that the request layer ended for want of an answer is shown to the
            // user with the layer's message; true when it was such a failure.
            reportNoAnswer: function (failure) {
                var noAnswer = $window._shellNoAnswer;
                if (!failure || !noAnswer || failure.status !== noAnswer.status)
                    return false;
                var error = (failure.data || {})._error || {};
                HostEnv.showMessageBox('', error.message || noAnswer.message, '', ['Ok'], '', false, angular.noop);
                return true;
            }
        };
    }]);
