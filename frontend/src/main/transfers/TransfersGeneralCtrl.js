// The transfers tabs: tab row, search box and status filter with counts.
angular.module('hv.Main.Transfers')
    .controller('TransfersGeneralCtrl', ['$scope', '$document', '$timeout', '$state', 'TransfersTabsService',
        'TransfersRepository', 'TransfersObserver', 'TransfersFilter', 'AuthSourcesListService',
        function ($scope, $document, $timeout, $state, TransfersTabsService, TransfersRepository, TransfersObserver,
                  TransfersFilter, AuthSourcesListService) {
            $scope.tabs = TransfersTabsService;
            $scope.search = { text: TransfersTabsService.getSearch(), status: TransfersTabsService.getStatusFilter() };
            $scope.showTabs = function () {
                return AuthSourcesListService.isUploadEnabled() && AuthSourcesListService.isDownloadEnabled();
            };
            $scope.listStyle = function () { return $scope.showTabs() ? {} : { height: 'calc(100% - 45px)' }; };
            $scope.goIncoming = function () { TransfersTabsService.transitToIncoming(); };
            $scope.goOutgoing = function () { TransfersTabsService.transitToOutgoing(); };

            function kind() { return TransfersTabsService.isOutgoingActive() ? 'upload' : 'download'; }
            function recount() {
                var list = kind() === 'upload' ? TransfersRepository.getOutgoingSync() : TransfersRepository.getIncomingSync();
                $scope.statusEntries = TransfersFilter.entries(kind(), list);
            }
            // Counted once for a batch of pushes.
            var recountQueued = false;
            function changed() {
                if (recountQueued)
                    return;
                recountQueued = true;
                $scope.$evalAsync(function () {
                    recountQueued = false;
                    recount();
                });
            }
            TransfersObserver.subscribeToBoth(changed);
            $scope.$on('$destroy', function () { TransfersObserver.unsubscribe(changed); });

            // A tab switch starts with every status shown.
            var lastKind = null;
            $scope.$watch(kind, function (now) {
                if (lastKind !== null && lastKind !== now)
                    $scope.search.status = '';
                lastKind = now;
                recount();
            });
            $scope.$watch('search.status', function (key) {
                TransfersTabsService.updateStatusFilter(key || '');
                recount();
            });
            $scope.$watch('search.text', function (text) { TransfersTabsService.updateSearch(text || ''); });
            $scope.clearSearch = function () {
                $scope.search.text = '';
                $scope.$broadcast('hvFocusEvt', 'transfersSearch');
            };
            $scope.onSearchKey = function (event) {
                if (event.keyCode === 27)
                    $scope.clearSearch();
            };
            function focusKey(event) {
                if (event.ctrlKey && (event.keyCode === 6 || event.keyCode === 102 || event.which === 6 || event.which === 102)) {
                    var box = $document[0].querySelector('.transfers-search input');
                    if (box)
                        box.focus();
                }
            }
            $document.on('keypress', focusKey);
            $scope.$on('$destroy', function () { $document.off('keypress', focusKey); });
            TransfersRepository.getAll().then(recount);
        }]);
