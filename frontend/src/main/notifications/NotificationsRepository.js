// Unread chat and transfer counters per contact, as the events resource pushes them.
angular.module('hv.Main.Notifications').factory('NotificationsRepository', ['$rootScope', '$log', 'NotificationsDAO',
    function ($rootScope, $log, NotificationsDAO) {
        var counters = {};

        function chats(entry) {
            var count = entry ? Number(entry.chatEventsCounter) : 0;
            return isFinite(count) && count > 0 ? count : 0;
        }

        // Accounts whose PUT is out: { again: whether to clear once more after its answer }.
        var clearing = {};

        // The record the engine answered with: its version is the one to send next. A collision
        // answers with the record as the engine has it now, which the page takes whole.
        function take(account, data, whole) {
            var stored = (data || {})['events/' + account];
            var current = counters[account];
            if (!angular.isObject(stored) || !angular.isObject(stored._) || !angular.isObject(current))
                return false;
            current._ = angular.copy(stored._);
            if (whole) {
                current.chatEventsCounter = stored.chatEventsCounter;
                current.transfersEventsCounter = stored.transfersEventsCounter;
                $rootScope.$broadcast('notifications/chats/update/all');
            }
            return true;
        }

        function put(account, entry) {
            var state = clearing[account] = { again: false };
            NotificationsDAO.update(account, angular.copy(entry)).then(function (response) {
                take(account, response.data, false);
            }, function (response) {
                var status = response && response.status;
                if (status !== 409 || !take(account, response.data, true))
                    $log.warn('Clearing the unread messages of ' + account + ' failed', status);
            })['finally'](function () {
                delete clearing[account];
                if (state.again)
                    service.clearChatsForAccount(account);
            });
        }

        var service = {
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

            // One PUT per account at a time: a second one would carry the version the first is
            // moving past. A clear asked meanwhile goes after the answer, with the version that
            // answer gave, and only when the engine counted more messages meanwhile.
            clearChatsForAccount: function (account) {
                var entry = counters[account];
                if (!counters.hasOwnProperty(account) || !angular.isObject(entry))
                    return;
                var more = chats(entry) > 0;
                entry.chatEventsCounter = 0;
                $rootScope.$broadcast('notifications/chats/update/all');
                if (clearing[account]) {
                    clearing[account].again = clearing[account].again || more;
                    return;
                }
                put(account, entry);
            },

            getAll: function () { return angular.copy(counters); }
        };
        return service;
    }]);
