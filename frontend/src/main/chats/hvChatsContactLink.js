// A click opens the contact's chat (attribute: the contact, or its account).
angular.module('hv.Main.Chats').directive('hvChatsContactLink', ['ChatsService', function (ChatsService) {
    return {
        restrict: 'A',
        link: function (scope, element, attrs) {
            element.on('click', function (event) {
                event.preventDefault();
                event.stopPropagation();
                var target = scope.$eval(attrs.hvChatsContactLink);
                var account = target && typeof target.getAccount === 'function' ? target.getAccount() : target;
                if (account && !(target && target.isDestination && target.isDestination()))
                    scope.$apply(function () { ChatsService.goToContactChat(account); });
            });
        }
    };
}]);
