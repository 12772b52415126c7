// What the incoming and the outgoing list share: the filtered items, the window of rows that is
// built, and the row texts.
angular.module('hv.Main.Transfers')
    .factory('TransfersListController', ['$state', 'TransfersRepository', 'TransfersObserver', 'TransfersTabsService',
        'TransfersFilter', 'TransfersUtils', 'K7Accounts',
        function ($state, TransfersRepository, TransfersObserver, TransfersTabsService, TransfersFilter, TransfersUtils,
                  K7Accounts) {
            var ROW = 143, BUILT = 6;
            return function setUp($scope, kind) {
                var incoming = kind === 'download';
                $scope.kind = kind;
                $scope.items = [];
                $scope.rows = [];
                $scope.first = 0;
                $scope.loaded = false;
                if (incoming)
                    TransfersTabsService.setActiveIncoming();
                else
                    TransfersTabsService.setActiveOutgoing();

                function list() {
                    return incoming ? TransfersRepository.getIncomingSync() : TransfersRepository.getOutgoingSync();
                }
                function buildWindow() {
                    var most = Math.max(0, $scope.items.length - BUILT);
                    $scope.first = Math.max(0, Math.min($scope.first, most));
                    $scope.rows = $scope.items.slice($scope.first, $scope.first + BUILT);
                    $scope.spaceAbove = $scope.first * ROW;
                    $scope.spaceBelow = Math.max(0, $scope.items.length - $scope.first - BUILT) * ROW;
                }
                function refresh() {
                    var before = $scope.items.length;
                    $scope.items = TransfersFilter.apply(list(), TransfersTabsService.getStatusFilter(),
                                                         TransfersTabsService.getSearch());
                    if ($scope.items.length < before && $scope.first > 0)
                        $scope.first -= 1;
                    buildWindow();
                }
                // The window follows the scroll position in whole rows.
                $scope.onScroll = function (scrollTop) {
                    if (!incoming && TransfersTabsService.getSearch())
                        return;
                    var first = Math.floor(scrollTop / ROW);
                    if (first !== $scope.first) {
                        $scope.first = first;
                        buildWindow();
                    }
                };
                // Where a mouse-up scrolls the list back to: the window's top, when the list was
                // scrolled away from the built rows (the outgoing list keeps its window while searching).
                $scope.snapBack = function (scrollTop) {
                    var top = $scope.first * ROW;
                    return scrollTop < top || scrollTop >= top + BUILT * ROW ? top : null;
                };
                // A batch of pushes (one per running transfer each tick) filters and sorts once.
                var refreshQueued = false;
                function changed() {
                    if (refreshQueued)
                        return;
                    refreshQueued = true;
                    $scope.$evalAsync(function () {
                        refreshQueued = false;
                        refresh();
                    });
                }
                (incoming ? TransfersObserver.subscribeToIncoming : TransfersObserver.subscribeToOutgoing)(changed);
                $scope.$on('$destroy', function () { TransfersObserver.unsubscribe(changed); });
                $scope.$watch(function () {
                    return TransfersTabsService.getStatusFilter() + '\u0000' + TransfersTabsService.getSearch();
                }, refresh);
                (incoming ? TransfersRepository.getIncoming() : TransfersRepository.getOutgoing())
                    .then(function () { $scope.loaded = true; refresh(); }, function () { $scope.loaded = true; });

                $scope.open = function (transfer) { $state.go('main.transfers.details', { id: transfer.id }); };
                $scope.statusText = function (t) { return TransfersUtils.getStatusOrTimeFromTransfer(t, TransfersUtils.listTimeText(t)); };
                $scope.reasonText = TransfersUtils.noteText;
                $scope.otherSide = function (t) { return K7Accounts.displayName(t.getFirstRemoteAccount()); };
                $scope.otherSideAccount = function (t) { return t.getFirstRemoteAccount(); };
                $scope.sentWord = incoming ? 'from' : 'to';
            };
        }]);
