// The sidebar of the main screen: the user's avatar and status, and the menu with its badges.
angular.module('hv.Main')
    .controller('SidebarCtrl', ['$scope', '$timeout', '$location', '$injector', 'LoggedInUserService',
                                'AuthSourcesListService',
        function ($scope, $timeout, $location, $injector, LoggedInUserService, AuthSourcesListService) {
            $scope.restrictions = AuthSourcesListService;
            $scope.badges = { transfers: 0, chats: 0 };

            function readStatus() {
                $scope.statusClass = LoggedInUserService.isOnline() ? 'status-online' : 'status-offline';
            }
            readStatus();
            $scope.$on('loggedInUser/update', function () { $timeout(readStatus); });
            // A page made anew after the sign-in (the window's recovery of a page that started too
            // slowly) registers its push queue afresh and so misses the user's pushes: it reads the user.
            if (!LoggedInUserService.getUserSync())
                LoggedInUserService.refresh();

            function countChats() {
                if (!$injector.has('NotificationsRepository'))
                    return;
                $scope.badges.chats = $injector.get('NotificationsRepository').getUnreadChatNotificationsCount() || 0;
            }
            countChats();
            $scope.$on('notifications/chats/update/all', countChats);
            // The transfers views broadcast their incoming list whenever it changes.
            $scope.$on('transfers/incoming/update', function (event, list) {
                $scope.badges.transfers = (list || []).filter(function (transfer) {
                    var status = transfer && (typeof transfer.getStatus === 'function' ? transfer.getStatus() : transfer.status);
                    return status === 'pending';
                }).length;
            });

            $scope.goToAccount = function () { $location.path('/settings/account'); };
            $scope.goToSend = function () { $location.path('/sendfile/'); };
            $scope.goToTransfers = function () {
                $location.path(AuthSourcesListService.isDownloadEnabled() ? '/transfers/incoming' : '/transfers/outgoing');
            };
            $scope.goToContacts = function () { $location.path('/contacts/list'); };
            $scope.goToSettings = function () { $location.path('/settings'); };
        }]);
