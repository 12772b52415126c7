// What the views ask of chats: sending, opening a contact's chat, the unread counters and the
// search text shared by all chats.
angular.module('hv.Main.Chats').factory('ChatsService', ['$timeout', '$location', 'ChatsRepository', 'NotificationsRepository',
    function ($timeout, $location, ChatsRepository, NotificationsRepository) {
        var lastSearch = '';
        return {
            goToContactChat: function (account) {
                $timeout(function () { $location.path('/chats/contact/' + encodeURIComponent(account)); });
            },
            getOverallUnreadMessagesCount: function () { return NotificationsRepository.getUnreadChatNotificationsCount(); },
            getUnreadMessagesCountForAccount: function (account) { return NotificationsRepository.getChatsByAccount(account); },
            clearNotifications: function (account) { NotificationsRepository.clearChatsForAccount(account); },
            sendMessage: function (account, text) { return ChatsRepository.create({ account: account, text: text }); },
            getMessagesForAccount: function (account) { return ChatsRepository.getAllByAccount(account); },
            setLastSearch: function (text) { lastSearch = text || ''; },
            getLastSearch: function () { return lastSearch; }
        };
    }]);
