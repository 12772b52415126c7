// "Chat" with the contact's unread counter; opens the chat. With "invisible-by-default" it stays
// hidden (class "invisibleByDefault") while nothing is unread, and destinations get "disableChat".
angular.module('hv.Main.Chats').directive('hvChatsContactIndicator', ['ChatsService', function (ChatsService) {
    return {
        restrict: 'E',
        scope: { contact: '=' },
        template: '<a href="" class="hv-chat-indicator" hv-chats-contact-link="contact">Chat ' +
                  '<span hv-chats-contact-unread-messages-counter="account()"></span></a>',
        link: function (scope, element, attrs) {
            var invisible = attrs.hasOwnProperty('invisibleByDefault');
            scope.account = function () {
                var contact = scope.contact;
                return contact && typeof contact.getAccount === 'function' ? contact.getAccount() : contact;
            };
            function update() {
                var contact = scope.contact;
                var destination = !!(contact && typeof contact.isDestination === 'function' && contact.isDestination());
                var unread = scope.account() ? ChatsService.getUnreadMessagesCountForAccount(scope.account()) : 0;
                element.toggleClass('invisibleByDefault', invisible && unread === 0);
                element.toggleClass('disableChat', invisible && destination);
            }
            scope.$watch('contact', update);
            scope.$on('notifications/chats/update/all', update);
        }
    };
}]);
