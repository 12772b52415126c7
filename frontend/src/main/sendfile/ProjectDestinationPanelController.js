// The K7 browser of the send screen: projects of the agency, a project's folders, subfolders;
// pages of 15 loaded as the list scrolls, a search per level, and the choice of a folder.
angular.module('hv.Main.SendFile')
    .controller('ProjectDestinationPanelController', ['$scope', '$timeout', 'HostEnv', 'SelectedDestinationService',
        'DestinationPanelStateService',
        function ($scope, $timeout, HostEnv, SelectedDestinationService, DestinationPanelStateService) {
            var PAGE = 15;
            var panel = $scope.panel = { levels: [], items: [], page: 0, last: false, busy: false, error: false, search: '' };
            var generation = 0;
            var searchTimer = null;

            function agencyId() { return SelectedDestinationService.getSelectedAgencyId() || ''; }
            function currentLevel() { return panel.levels[panel.levels.length - 1]; }
            $scope.isProjectMode = function () { return panel.levels.length === 0; };
            $scope.searchPlaceholder = function () { return 'Search for a ' + ($scope.isProjectMode() ? 'project' : 'folder'); };

            function request(page) {
                if (panel.levels.length === 0)
                    return HostEnv.K7ListProjectsRequest(agencyId(), panel.search, page, PAGE);
                if (panel.levels.length === 1)
                    return HostEnv.K7ListProjectFoldersRequest(agencyId(), panel.levels[0].item.id, panel.search, page, PAGE);
                return HostEnv.K7ListFolderRequest(agencyId(), currentLevel().item.id, panel.search, page, PAGE);
            }
            $scope.loadMore = function () {
                if (panel.busy || panel.last || panel.error)
                    return;
                panel.busy = true;
                panel.page += 1;
                var mine = generation;
                request(panel.page).then(function (answer) {
                    if (mine !== generation)
                        return;
                    panel.busy = false;
                    if (!angular.isObject(answer) || answer.error) {
                        panel.items = [];
                        panel.error = true;
                        return;
                    }
                    panel.items = panel.items.concat(answer.projects || answer.folders || []);
                    panel.last = !!(answer.summary && answer.summary.last);
                });
            };
            $scope.restart = function () {
                generation += 1;
                panel.items = [];
                panel.page = 0;
                panel.last = false;
                panel.busy = false;
                panel.error = false;
                $scope.loadMore();
            };
            $scope.searchChanged = function () {
                $timeout.cancel(searchTimer);
                searchTimer = $timeout($scope.restart, 700);
            };
            $scope.open = function (item) {
                if (!item.isWritable)
                    return;
                panel.levels.push({ item: item, search: panel.search });
                panel.search = '';
                $scope.restart();
            };
            $scope.back = function () {
                var left = panel.levels.pop();
                panel.search = left ? left.search : '';
                $scope.restart();
            };
            $scope.canSelectCurrent = function () { return panel.levels.length >= 2; };
            $scope.isCurrentWritable = function () { return !!currentLevel() && currentLevel().item.isWritable !== false; };
            // A writable folder becomes the destination; the project is the level-0 choice.
            $scope.select = function (folder, isCurrentLevel) {
                if (!folder || folder.isWritable === false || panel.levels.length < 1)
                    return;
                SelectedDestinationService.setSelectedFile(null);
                SelectedDestinationService.setSelectedDestination(folder);
                SelectedDestinationService.setSelectedProject(panel.levels[0].item);
                var path = panel.levels.slice(0, isCurrentLevel ? -1 : undefined).map(function (level) {
                    return { item: level.item, search: level.search };
                });
                DestinationPanelStateService.setLevels(path);
                DestinationPanelStateService.setOpen(false);
                $scope.$emit('hvDestinationPanel/selected', folder);
            };
            $scope.selectCurrent = function () { $scope.select(currentLevel().item, true); };
            $scope.emptyText = function () {
                if ($scope.isProjectMode())
                    return 'No projects found';
                return panel.search ? 'No folders found' : 'This folder has no subfolders';
            };
            function startAtSavedPath() {
                panel.levels = DestinationPanelStateService.getLevels();
                panel.search = '';
                $scope.restart();
            }
            $scope.$on('hvDestinationPanel/restart', startAtSavedPath);
            startAtSavedPath();
        }]);
