// The controls of a transfer row or header: Resume, Pause, Accept, Restart and Delete/Decline.
angular.module('hv.Main.Transfers')
    .directive('hvTransferControls', ['$log', 'TransfersService', 'SettingsDAO', 'HostEnv',
        function ($log, TransfersService, SettingsDAO, HostEnv) {
            var THIRTY_DAYS = 30 * 24 * 3600 * 1000;
            var QUIET = ['running', 'pending', 'paused', 'queued', 'pausing', 'queuing'];
            return {
                restrict: 'EA',
                scope: { transfer: '=hvTransferControls', afterDelete: '&' },
                templateUrl: 'hvTransferControls.tpl.html',
                link: function (scope) {
                    function report(failure) { $log.warn('transfer control: ' + (failure && failure.status || failure)); }
                    scope.canResume = function () { return scope.transfer.status === 'paused'; };
                    scope.canPause = function () { return ['running', 'queued'].indexOf(scope.transfer.status) >= 0; };
                    scope.canAccept = function () { return scope.transfer.status === 'pending'; };
                    scope.canRestart = function () {
                        var t = scope.transfer;
                        if (!t.isIncoming() || QUIET.indexOf(t.status) >= 0)
                            return false;
                        var started = Number((t.remoteInfo || {}).started || t.started);
                        return t.isMediaLibrary() || Date.now() - started < THIRTY_DAYS;
                    };
                    scope.deleteTitle = function () { return scope.transfer.status === 'pending' ? 'Decline' : 'Delete'; };
                    scope.resume = function () { TransfersService.start(scope.transfer)['catch'](report); };
                    scope.pause = function () { TransfersService.pause(scope.transfer)['catch'](report); };
                    scope.accept = function () { TransfersService.accept(scope.transfer)['catch'](report); };
                    scope.restart = function () { TransfersService.restart(scope.transfer)['catch'](report); };
                    function removeNow() {
                        TransfersService.remove(scope.transfer).then(function () { scope.afterDelete(); }, report);
                    }
                    function ask(settings) {
                        HostEnv.showMessageBox(':/images/frontend/hv-dialog-icon-transfer.png',
                            "Are you sure you want to remove transfer '" + scope.transfer.getName() + "'",
                            'This action cannot be undone', ['Delete', 'Cancel'], "Don't ask me again", false,
                            function (answer, dontAsk) {
                                if (answer !== 0)
                                    return;
                                removeNow();
                                if (dontAsk && settings) {
                                    settings.hidePromptOnTransferRemoval = true;
                                    SettingsDAO.update(settings)['catch'](report);
                                }
                            });
                    }
                    scope.remove = function () {
                        // Without the settings the question is asked: nothing is removed unasked.
                        SettingsDAO.fetchAll().then(function (settings) {
                            if (settings && settings.hidePromptOnTransferRemoval === true)
                                removeNow();
                            else
                                ask(settings);
                        }, function () { ask(null); });
                    };
                }
            };
        }]);
