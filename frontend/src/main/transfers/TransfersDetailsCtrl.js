// One transfer: its progress, files with their media reports, and its other sides or K7
// destination. It follows the transfer's changes and returns to the list once it is gone.
angular.module('hv.Main.Transfers')
    .controller('TransfersDetailsCtrl', ['$scope', '$stateParams', '$location', '$log', 'HostEnv',
        'TransfersRepository', 'TransfersObserver', 'TransfersUtils', 'SelectedDestinationService',
        function ($scope, $stateParams, $location, $log, HostEnv, TransfersRepository, TransfersObserver, TransfersUtils,
                  SelectedDestinationService) {
            var id = $stateParams.id;
            var PROJECT_TYPES = ['projects', 'projectFileRevision', 'projectAttachments'];
            var LIBRARY_TYPES = ['library', 'libraryAttachments'];
            $scope.sections = { description: false, files: true, others: true };
            $scope.panel = { open: false, file: null, report: null };

            function backPath() {
                return $scope.transfer && $scope.transfer.isOutgoing() ? '/transfers/outgoing' : '/transfers/incoming';
            }
            function show(transfer) {
                if (!transfer) {
                    $location.path(backPath());
                    return;
                }
                $scope.transfer = transfer;
                $scope.destination = destinationOf(transfer);
                $scope.remoteRows = transfer.getRemoteAccounts().map($scope.remoteRow);
            }
            function destinationOf(t) {
                if (PROJECT_TYPES.indexOf(t.k7Type) >= 0) {
                    var text = {};
                    try {
                        text = angular.fromJson(t.description) || {};
                    } catch (error) {
                        text = {};
                    }
                    return { type: 'Project', project: (text.project || {}).name, folder: (text.folder || {}).name };
                }
                if (LIBRARY_TYPES.indexOf(t.k7Type) >= 0) {
                    var agency = (SelectedDestinationService.getAvailableAgencies().library || []).filter(function (a) {
                        return a.id === t.k7UploadAgencyId;
                    })[0];
                    return { type: 'Library', businessUnit: agency ? agency.name : '' };
                }
                return null;
            }
            function changed(transfer) { $scope.$evalAsync(function () { show(transfer); }); }
            TransfersObserver.subscribeToItem(id, changed);
            $scope.$on('$destroy', function () { TransfersObserver.unsubscribe(changed); });
            TransfersRepository.getAll().then(function () { show(TransfersRepository.findById(id)); });

            $scope.goBack = function () { $location.path(backPath()); };
            $scope.afterDelete = $scope.goBack;
            $scope.listCaption = function () {
                return $scope.transfer && $scope.transfer.isOutgoing() ? 'Outgoing transfers' : 'Incoming transfers';
            };
            $scope.timeText = function () {
                var t = $scope.transfer;
                return TransfersUtils.getStatusOrTimeFromTransfer(t, TransfersUtils.formatDetailsTime(t.getRemainingTime()));
            };
            $scope.elapsedText = function () { return TransfersUtils.formatDetailsTime($scope.transfer.elapsedTime); };
            $scope.filesCaption = function () {
                var n = $scope.transfer.files.length;
                return n + ' file' + (n > 1 ? 's' : '') + '/folder' + (n > 1 ? 's' : '') + ' being transferred';
            };
            $scope.othersCaption = function () {
                var n = $scope.transfer.getRemoteAccounts().length;
                return ($scope.transfer.isIncoming() ? 'Sent from ' : 'Sending to ') + n + (n === 1 ? ' person' : ' people');
            };
            $scope.baseName = function (path) { return String(path || '').split(/[\\/]/).pop(); };
            $scope.reason = function () { return TransfersUtils.noteText($scope.transfer); };
            $scope.uncheckedNote = function () { return TransfersUtils.uncheckedNote($scope.transfer); };
            // One other side; one that failed says why, unless the transfer's own reason says it.
            $scope.remoteRow = function (account) {
                var t = $scope.transfer;
                var progress = t.getRemoteClientProgress(account);
                var info = t.getRemoteClients()[account] || {};
                var reason = info.remoteStatus === 'failed' ? String(info.remoteErrorString || '').trim() : '';
                return {
                    account: account,
                    percent: progress.percent,
                    processed: progress.processed,
                    status: TransfersUtils.formatRemoteStatus(t, account, TransfersUtils.formatDetailsTime(progress.remainingTime)),
                    reason: reason === TransfersUtils.failureReason(t) ? '' : reason,
                    online: info.remoteStatus
                };
            };
            // One file is shown itself; of several, the folder that holds the first.
            $scope.browseFiles = function () {
                var files = $scope.transfer.files;
                if (!files.length)
                    return;
                var path = String(files[0].fileName || '');
                HostEnv.browsePath(files.length === 1 ? path : path.replace(/[\\/][^\\/]*$/, ''));
            };
            $scope.hasReport = function (file) { return angular.isObject(file.metaData) && Object.keys(file.metaData).length > 0; };
            $scope.viewDetails = function (file) {
                $scope.panel = { open: true, file: file, report: null };
                if ($scope.hasReport(file)) {
                    $scope.panel.report = file.metaData;
                    return;
                }
                HostEnv.getFileMetadata(file.fileName).then(function (report) { $scope.panel.report = report; },
                    function (failure) { $log.warn('no media report: ' + failure); });
            };
            $scope.reportLines = function () {
                var report = $scope.panel.report || {};
                var lines = [];
                angular.forEach(report.md || {}, function (value, key) { lines.push({ key: key, value: value }); });
                return lines;
            };
            $scope.closePanel = function () { $scope.panel.open = false; };
        }]);

