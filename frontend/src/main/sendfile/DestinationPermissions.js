// The rules that the files to send and the chosen destination must meet together, with the
// messages that explain a refusal and, where the page can, a repair.
angular.module('hv.Main.SendFile')
    .factory('DestinationPermissions', ['$q', 'HostEnv', 'K7Accounts', 'SendFileCacheService',
        function ($q, HostEnv, K7Accounts, SendFileCacheService) {
            var ALERT = ':/images/frontend/hv-dialog-icon-alert.png';
            var root = null, uiRoot = null;
            var suffix = K7Accounts.suffix.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
            var formAccount = new RegExp('^form[a-z0-9]{24}' + suffix + '$');

            function isForm(account) { return formAccount.test(String(account || '')); }
            function emptyFolderBreaks(items) {
                return SendFileCacheService.areThereEmptyFolders(items) ||
                    items.every(function (item) { return item.isFolder; });
            }
            var rules = [{
                applies: function (to) { return K7Accounts.isLibrary(to); },
                breaks: emptyFolderBreaks,
                message: 'Sorry, you cannot upload empty folders into a Library',
                resolvable: true
            }, {
                applies: function (to) { return !!to && !K7Accounts.isMediaLibrary(to); },
                breaks: emptyFolderBreaks,
                message: 'Sorry, you cannot send empty folders to a Contact',
                resolvable: true
            }, {
                applies: isForm,
                breaks: function (items) {
                    return items.length > 1 || items.some(function (item) { return !item.isFile; });
                },
                message: 'Sorry, you have selected a Destination that only accepts one file. Please either select a ' +
                    'different destination, or choose proceed with only one file.',
                resolvable: false
            }];

            var permissions = {
                isForm: isForm,
                getRootDestination: function () { return root; },
                setRootDestination: function (account) { root = account || null; },
                clearRootDestination: function () { root = null; },
                getUIRootDestination: function () { return uiRoot; },
                setUIRootDestination: function (account) { uiRoot = account || null; },
                clearUIRootDestination: function () { uiRoot = null; },
                // The first rule that the cached items plus the new ones break, or null.
                whyAreFilesInvalid: function (newItems) {
                    var items = SendFileCacheService.merged(newItems || []);
                    if (!items.length)
                        return null;
                    for (var i = 0; i < rules.length; i++) {
                        if (rules[i].applies(root) && rules[i].breaks(items))
                            return rules[i];
                    }
                    return null;
                },
                areFilesValid: function (newItems) { return permissions.whyAreFilesInvalid(newItems) === null; },
                displayReason: function (reason, callback) {
                    HostEnv.showMessageBox(ALERT, reason.message, '', ['Ok'], '', false, callback || angular.noop);
                },
                // Resolves once repaired; rejects when the user cancels (the destination is then
                // cleared) or when there is nothing to repair.
                resolveReason: function (reason) {
                    var deferred = $q.defer();
                    var buttons = reason.resolvable ? ['Resolve', 'Cancel'] : ['Ok'];
                    HostEnv.showMessageBox(ALERT, reason.message, '', buttons, '', false, function (index) {
                        var answer = buttons[index];
                        if (answer === 'Resolve') {
                            SendFileCacheService.removeEmptyFolders();
                            deferred.resolve();
                        } else {
                            if (answer === 'Cancel')
                                permissions.clearRootDestination();
                            deferred.reject(answer);
                        }
                    });
                    return deferred.promise;
                }
            };
            return permissions;
        }]);
