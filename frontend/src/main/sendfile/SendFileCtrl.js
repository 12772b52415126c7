// The send screen: the state its parts share (files, recipient, destination area) and Send.
angular.module('hv.Main.SendFile')
    .controller('SendFileCtrl', ['$scope', '$timeout', '$location', '$log', 'HostEnv', 'SendFileCacheService',
        'DestinationPermissions', 'SelectedDestinationService', 'DestinationPanelStateService', 'LoggedInUserService',
        'SendFileUpload', 'TransfersDAO', 'K7Accounts', 'AccountAddress',
        function ($scope, $timeout, $location, $log, HostEnv, SendFileCacheService, DestinationPermissions,
                  SelectedDestinationService, DestinationPanelStateService, LoggedInUserService, SendFileUpload,
                  TransfersDAO, K7Accounts, AccountAddress) {
            var ALERT = ':/images/frontend/hv-dialog-icon-alert.png';
            var sf = $scope.sf = {
                items: [],
                form: SendFileCacheService.loadForm(),
                // The destination area: null, 'panel', 'library' or 'fields'.
                area: null,
                businessUnits: null,
                sending: false,
                error: '',
                overlay: null
            };
            sf.reload = function () {
                var visible = SendFileCacheService.loadVisibleItems() || {};
                sf.items = Object.keys(visible).map(function (key) { return visible[key]; });
                sf.items.sort(function (a, b) {
                    return a.isFolder === b.isFolder ? 0 : (a.isFolder ? -1 : 1);
                });
            };
            // closed: called once the user has closed the message.
            sf.alert = function (text, closed) {
                HostEnv.showMessageBox(ALERT, text, '', ['Ok'], '', false, closed || angular.noop);
            };
            sf.recipient = function () { return sf.form.recipients[0] || null; };
            // Whether the person the user asked for last is still being added: the recipient
            // shown then is one she replaced. The recipient box tells.
            sf.recipientBeingAdded = function () { return false; };
            sf.clearDestination = function () {
                DestinationPermissions.clearRootDestination();
                DestinationPermissions.clearUIRootDestination();
                SelectedDestinationService.clearAllData();
                DestinationPanelStateService.reset();
                sf.area = null;
            };
            sf.reload();
            // Files of an upload request may arrive while the screen is open.
            $scope.$on('sendfile/files/update', sf.reload);

            function selection() {
                return {
                    project: SelectedDestinationService.getSelectedProject(),
                    destination: SelectedDestinationService.getSelectedDestination(),
                    agency: SelectedDestinationService.getSelectedAgency(),
                    asset: SelectedDestinationService.getSelectedAsset(),
                    file: SelectedDestinationService.getSelectedFile(),
                    k7Type: SelectedDestinationService.getSelectedK7Type()
                };
            }
            // A refusal speaks of the send it refused: it goes once the files, the recipient or the
            // destination change. The selection is compared by value, its getters hand out copies.
            $scope.$watchCollection(function () {
                return [sf.items, sf.recipient(), angular.toJson(selection())];
            }, function () { sf.error = ''; });
            function finish(succeeded, why) {
                sf.sending = false;
                if (succeeded) {
                    SendFileCacheService.clearCache();
                    sf.clearDestination();
                    sf.form = SendFileCacheService.loadForm();
                    sf.reload();
                    $location.path('/transfers/outgoing');
                    return;
                }
                // The user's files, recipient and destination stay for another try.
                sf.error = why;
                sf.alert(why);
            }
            function post(recipient, formData) {
                var cache = SendFileCacheService.loadTransfer();
                var body = SendFileUpload.body(cache, recipient, selection(), formData);
                TransfersDAO.create(body).then(function () { finish(true); }, function (failure) {
                    var message = failure && failure.data && failure.data._error && failure.data._error.message;
                    $log.warn('send failed: ' + angular.toJson(failure && failure.data));
                    finish(false, 'The transfer could not be sent' + (message ? ': ' + message : '.'));
                });
            }

            $scope.send = function () {
                if (sf.sending || sf.recipientBeingAdded())
                    return;
                sf.error = '';
                var recipient = sf.recipient();
                var problem = SendFileUpload.problem(recipient, SendFileCacheService.loadFiles(), selection(),
                                                     LoggedInUserService.isOnline());
                if (problem) {
                    sf.alert(problem);
                    return;
                }
                sf.sending = true;
                $timeout(function () {
                    var contact = sf.recipientContact;
                    var destination = contact && contact.destination;
                    if (destination && destination.type === 'HVF') {
                        if (!destination.destinationId) {
                            sf.sending = false;
                            return;
                        }
                        var account = AccountAddress.emailToAccount(destination.destinationId);
                        sf.overlay = {
                            schema: destination.parsedSchema,
                            model: angular.copy(destination.parsedModel || {}),
                            original: angular.copy(destination.parsedModel || {}),
                            submit: function (model) { sf.overlay = null; post(account, model); },
                            stop: function () { sf.overlay = null; sf.sending = false; }
                        };
                        return;
                    }
                    post(recipient);
                });
            };
        }]);
