// The preferences tab over the user settings resource. Every change saves the whole map; a save
// that meets a newer version takes the current values and says so.
angular.module('hv.Main.Settings').controller('SettingsSystemCtrl', ['$scope', '$timeout', '$document', 'SettingsDAO',
    'SettingsTabsService', 'HostEnv', 'AuthSourcesListService', 'LogUploadService', 'UpdateService', 'LoggedInUserService',
    'UtilsService',
    function ($scope, $timeout, $document, SettingsDAO, SettingsTabsService, HostEnv, AuthSourcesListService,
              LogUploadService, UpdateService, LoggedInUserService, UtilsService) {
        var CONFLICT_TEXT = 'Your settings were changed elsewhere: the current values are shown.';
        SettingsTabsService.announce('system');

        $scope.settings = null;
        $scope.notice = '';
        $scope.flags = AuthSourcesListService;
        $scope.isMac = HostEnv.isMac();
        $scope.hidden = { shown: false, overridden: false };
        $scope.configurations = HostEnv.getConfigurationList();
        $scope.configuration = { selected: HostEnv.selectedConfiguration() };
        $scope.bucket = { selected: '' };
        $scope.diagnostics = { open: false, openClass: 'open-preferences', isLoggedIn: true };
        $scope.currentVersion = HostEnv.getCurrentVersion();

        var shown = null;
        function show(settings) {
            shown = angular.copy(settings);
            $scope.settings = settings;
            $scope.udt.disabled = !!(settings && settings.transferProtocol);
            $scope.bucket.selected = settings && settings.autoS3BucketDiscover ? HostEnv.autoS3BucketName() :
                (settings && settings.selectedS3BucketName) || '';
        }

        function read() {
            return SettingsDAO.fetchAll().then(function (settings) {
                show(settings);
                return settings;
            });
        }

        // Saves the whole map and reads it again; a conflict shows the current values instead. One
        // save at a time: a change made meanwhile is saved after it, with the new version.
        var saving = false, saveAgain = false;
        function save() {
            if (saving) {
                saveAgain = true;
                return;
            }
            saving = true;
            var sent = angular.copy($scope.settings);
            SettingsDAO.update(sent).then(function () {
                $scope.notice = '';
                $scope.settings._ = angular.copy(sent._);
                shown._ = angular.copy(sent._);
                if (!saveAgain)
                    return read();
            }, function (failure) {
                saveAgain = false;
                if (failure && failure.conflict) {
                    $scope.notice = CONFLICT_TEXT;
                    if (failure.settings)
                        show(failure.settings);
                    else
                        return read();
                }
            })['finally'](function () {
                saving = false;
                if (saveAgain) {
                    saveAgain = false;
                    save();
                }
            });
        }
        $scope.save = save;

        $scope.buckets = function () {
            if (!$scope.settings)
                return [];
            return $scope.settings.autoS3BucketDiscover ? [HostEnv.autoS3BucketName()] : HostEnv.getS3BucketList();
        };
        $scope.toggle = function (name) { $scope.settings[name] = !$scope.settings[name]; };
        // Any option the user changed saves the whole map.
        $scope.$watch('settings', function (settings) {
            if (settings && shown && !angular.equals(settings, shown)) {
                shown = angular.copy(settings);
                save();
            }
        }, true);
        $scope.bucketChosen = function () {
            if ($scope.settings.autoS3BucketDiscover || $scope.bucket.selected === $scope.settings.selectedS3BucketName)
                return;
            $scope.settings.selectedS3BucketName = $scope.bucket.selected;
        };
        $scope.browse = function () {
            var current = $scope.settings.jobsAutoAcceptLocation;
            HostEnv.chooseFolderLocation('Choose Destination Directory', current).then(function (folder) {
                if (folder && folder !== current)
                    $scope.settings.jobsAutoAcceptLocation = folder;
            });
        };

        // Hidden options: "Disable UDT" is ticked while the transfer protocol is not 0.
        $scope.udt = { disabled: false };
        $scope.$watch('udt.disabled', function (disabled) {
            if ($scope.settings && disabled !== !!$scope.settings.transferProtocol)
                $scope.settings.transferProtocol = disabled;
        });
        $scope.configurationChosen = function () {
            if ($scope.configurations.indexOf($scope.configuration.selected) >= 0)
                HostEnv.setSelectedConfiguration($scope.configuration.selected);
        };
        function onKey(event) {
            if (event.ctrlKey && event.keyCode === 49) {
                UtilsService.safeApply($scope, function () { $scope.hidden.shown = !$scope.hidden.shown; });
            }
        }
        $document.on('keydown', onKey);
        $scope.$on('$destroy', function () { $document.off('keydown', onKey); });
        HostEnv.configurationOverridden().then(function (overridden) { $scope.hidden.overridden = overridden === true; });

        // Logs.
        var logStatus = LogUploadService.getUploadStatusTypes();
        $scope.online = LoggedInUserService.isOnline();
        $scope.logs = { status: LogUploadService.checkLogUpload(), types: logStatus };
        function logsChanged(status) { UtilsService.safeApply($scope, function () { $scope.logs.status = status; }); }
        LogUploadService.subscribe(logsChanged);
        $scope.$on('$destroy', function () { LogUploadService.unsubscribe(logsChanged); });
        $scope.uploadLogs = function () { LogUploadService.uploadLogs(); };

        // Connection check.
        $scope.checkConnection = function () {
            $scope.diagnostics.selectedS3BucketName = $scope.bucket.selected;
            $scope.diagnostics.transferProtocol = $scope.settings ? $scope.settings.transferProtocol : 0;
            $scope.diagnostics.open = true;
        };

        // Prompts.
        $scope.resetWarnings = function () {
            $timeout(function () {
                $scope.settings.hidePromptOnTransferRemoval = false;
                $scope.settings.hidePromptOnUserRemoval = false;
                $scope.settings.hidePromptOnExit = false;
            }, 50);
        };

        // Software updates.
        $scope.update = { message: '', working: false };
        function showUpdateState() {
            if (UpdateService.isNewUpdateAvailable()) {
                $scope.update.message = 'New update ' + UpdateService.getUpdateVersionNumber() + ' is available!';
                $scope.update.working = false;
                return true;
            }
            if (UpdateService.isInProgress()) {
                $scope.update.message = 'Processing update...';
                $scope.update.working = true;
                return true;
            }
            return false;
        }
        function checkForUpdates() {
            if (showUpdateState())
                return;
            $scope.update.message = 'Processing update...';
            $scope.update.working = true;
            UpdateService.checkUpdate().then(function (answer) {
                if (answer && answer.newUpdates) {
                    UpdateService.downloadUpdate();
                } else {
                    $scope.update.message = 'Your Halvoren is up to date!';
                    $scope.update.working = false;
                }
            }, function () {
                $scope.update.message = 'Error occurred while checking for updates.';
                $scope.update.working = false;
            });
        }
        $scope.newUpdateKnown = function () { return UpdateService.isNewUpdateAvailable(); };
        $scope.updateClicked = function () {
            if (UpdateService.isNewUpdateAvailable()) {
                showUpdateState();
                UpdateService.installUpdate();
                return;
            }
            checkForUpdates();
        };
        $scope.$on('update/download/finish', function (event, result) {
            $scope.update.working = false;
            if (result && result.version)
                $scope.update.message = 'New update ' + result.version + ' is available!';
            else if (result && result.error === 'no updates')
                $scope.update.message = 'Your Halvoren is up to date!';
            else
                $scope.update.message = (result && result.error) || 'Error occurred while checking for updates.';
        });
        $scope.$on('loggedInUser/update', function () {
            $scope.online = LoggedInUserService.isOnline();
            $scope.update.message = '';
            $scope.update.working = false;
            showUpdateState();
        });

        read().then(function (settings) {
            if (settings && (settings.transferProtocol === undefined || settings.transferProtocol === null))
                settings.transferProtocol = 1;
        });
        if (AuthSourcesListService.isUpdateEnabled())
            checkForUpdates();
    }]);
