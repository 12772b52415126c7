// E-mail checks, account and e-mail conversions, a safe digest, a simple message box and what
// the request layer does with a page request that got no answer.
angular.module('hv.Common')
    .factory('UtilsService', ['AccountAddress', 'HostEnv', '$window', function (AccountAddress, HostEnv, $window) {
        var emailPattern = '^(([^<>()[\\]\\\\.,;:\\s@\\"]+(\\.[^<>()[\\]\\\\.,;:\\s@\\"]+)*)|(\\".+\\"))@((\\[[0-9]{1,3}\\.' +
            '[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\])|(([a-zA-Z\\-0-9]+\\.)+[a-zA-Z]{2,}))$';
        var emailRegex = new RegExp(emailPattern);
        return {
            getEmailRegex: function () { return new RegExp(emailPattern); },
            validateEmail: function (text) { return emailRegex.test(String(text)); },
            accountToEmail: AccountAddress.accountToEmail,
            emailToAccount: AccountAddress.emailToAccount,
            // A destroyed scope has no root any more and applies nothing, as its own $apply does: a
            // callback for a view that is gone (a message closed over the sign-in view) is dropped.
            safeApply: function (scope, fn) {
                if (scope.$$destroyed)
                    return;
                if (scope.$root.$$phase)
                    scope.$evalAsync(fn);
                else
                    scope.$apply(fn);
            },
            showSimpleOkMessage: function (text) {
                HostEnv.showMessageBox('', text, '', ['Ok'], '', false, angular.noop);
            },
            // The request layer's end of a page request that got no answer (setup.js): after how long
            // (afterMs), with which status and which message.
            noAnswer: function () { return $window._shellNoAnswer; },
            // A failed $http call that the request layer ended for want of an answer.
            isNoAnswer: function (failure) {
                var noAnswer = $window._shellNoAnswer;
                return !!failure && !!noAnswer && failure.status === noAnswer.status;
            },
            // A middle-tier request of "services" that the program ended for want of an answer: no
            // status, and the request layer's own words. The service may or may not have done it.
            isUnansweredServiceRequest: function (status, text) {
                var noAnswer = $window._shellNoAnswer;
                return !status && !!noAnswer && text === noAnswer.message;
            }
        };
    }]);
