// The contact's unread message count: "99+" from 100 on, hidden at 0.
angular.module('hv.Main.Chats').directive('hvChatsContactUnreadMessagesCounter', ['ChatsService', function (ChatsService) {
    return {
        restrict: 'A',
        scope: { account: '=hvChatsContactUnreadMessagesCounter' },
        template: '<span class="badge hv-unread-badge" ng-show="count > 0" ng-bind="count > 99 ? \'99+\' : count"></span>',
        link: function (scope) {
            function update() { scope.count = scope.account ? ChatsService.getUnreadMessagesCountForAccount(scope.account) : 0; }
            scope.$watch('account', update);
            scope.$on('notifications/chats/update/all', update);
        }
    };
}]);
