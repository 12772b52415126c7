// Unread chat and transfer counters per contact, as the events resource pushes them.
angular.module('hv.Main.Notifications').factory('NotificationsRepository', ['$rootScope', '$log', 'NotificationsDAO',
    function ($rootScope, $log, NotificationsDAO) {
        var counters = {};

        function chats(entry) {
            var count = entry ? Number(entry.chatEventsCounter) : 0;
            return isFinite(count) && count > 0 ? count : 0;
        }

        return {
            setNotificationSync: function (map) {
                counters = angular.isObject(map) ? angular.copy(map) : {};
                $rootScope.$broadcast('notifications/chats/update/all');
                $rootScope.$broadcast('notifications/transfers/update/all');
            },

            getUnreadChatNotificationsCount: function () {
                return Object.keys(counters).reduce(function (sum, account) {
                    return account === '_' ? sum : sum + chats(counters[account]);
                }, 0);
            },

            getChatsByAccount: function (account) {
                return counters.hasOwnProperty(account) ? chats(counters[account]) : 0;
            },

            clearChatsForAccount: function (account) {
                var entry = counters[account];
                if (!counters.hasOwnProperty(account) || !angular.isObject(entry))
                    return;
                entry.chatEventsCounter = 0;
                $rootScope.$broadcast('notifications/chats/update/all');
                NotificationsDAO.update(account, angular.copy(entry)).then(function (response) {
                    var stored = (response.data || {})['events/' + account];
                    if (stored && counters[account] === entry)
                        entry._ = stored._;
                }, function (response) {
                    // A newer version is on its way by push.
                    $log.warn('Clearing the unread messages of ' + account + ' failed', response && response.status);
                });
            },

            getAll: function () { return angular.copy(counters); }
        };
    }]);
