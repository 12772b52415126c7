// Each contact's chat history as the engine pushes it, plus what this page sent.
angular.module('hv.Main.Chats').factory('ChatsRepository', ['$http', '$rootScope',
    function ($http, $rootScope) {
        var chats = {};
        var loaded = null;

        // Item ids are "<milliseconds>-<position>": ordered by both numbers, not as text.
        function byId(a, b) {
            var x = a.split('-'), y = b.split('-');
            return (Number(x[0]) - Number(y[0])) || (Number(x[1]) - Number(y[1]));
        }

        function messageOf(id, item) {
            var message = { id: id, text: item.text, isIncoming: item.isIncoming === true, timestamp: Number(item.timestamp) };
            // A sent text the messaging server returned.
            if (item.notDelivered === true) {
                message.notDelivered = true;
                message.reason = item.reason;
            }
            return message;
        }

        // The messages of one pushed history map, version records dropped, in id order.
        function messagesOf(map) {
            return Object.keys(map || {}).filter(function (key) { return key !== '_'; }).sort(byId)
                .map(function (key) { return messageOf(key, map[key] || {}); });
        }

        function indexOf(account, id) {
            var list = chats[account] || [];
            for (var i = 0; id && i < list.length; ++i) {
                if (list[i].id === id)
                    return i;
            }
            return -1;
        }

        var repository = {
            addSync: function (account, message) {
                (chats[account] = chats[account] || []).push(message);
                $rootScope.$broadcast('chats/contact/add', account, message);
            },

            // A message the engine tells again (a sent text it marked not delivered) takes the
            // place of the one of its id; a new one is added.
            putSync: function (account, message) {
                var at = indexOf(account, message.id);
                if (at < 0) {
                    repository.addSync(account, message);
                    return;
                }
                chats[account][at] = message;
                $rootScope.$broadcast('chats/contact/update', account, message);
            },

            setSync: function (account, list) {
                chats[account] = (list || []).slice();
                $rootScope.$broadcast('chats/contact/set', account, chats[account]);
            },

            getAllByAccount: function (account) {
                return (chats[account] || []).slice();
            },

            create: function (data) {
                var path = 'messages/' + data.account;
                var body = {};
                body[path] = { '@1': { text: data.text } };
                return $http.post(path, body).then(function (response) {
                    // The engine's item of the text, by the key it replaces: a later push about
                    // it (that it was not delivered) finds it by its id.
                    var message = null;
                    angular.forEach(response.data || {}, function (items) {
                        angular.forEach(angular.isObject(items) ? items : {}, function (item, id) {
                            if (!message && id !== '_' && item && (item._ || {}).replaces === '@1')
                                message = messageOf(id, item);
                        });
                    });
                    message = message || { text: data.text, isIncoming: false, timestamp: Date.now() };
                    // A push about the text may have come first: it is newer than this answer.
                    var at = indexOf(data.account, message.id);
                    if (at >= 0)
                        return chats[data.account][at];
                    repository.addSync(data.account, message);
                    return message;
                });
            },

            // A "messages" push: every account's history is replaced.
            setAllFromPush: function (data) {
                Object.keys(data || {}).filter(function (key) { return key !== '_'; }).forEach(function (account) {
                    repository.setSync(account, messagesOf(data[account]));
                });
            },

            // A "messages/<account>" push: messages that are new, or told again.
            addFromPush: function (account, data) {
                messagesOf(data).forEach(function (message) { repository.putSync(account, message); });
            },

            // Reads every history once per sign-in, for a page that missed the first push.
            load: function () {
                if (!loaded) {
                    loaded = $http.get('messages').then(function (response) {
                        repository.setAllFromPush((response.data || {}).messages);
                    }, function () { loaded = null; });
                }
                return loaded;
            },

            reset: function () {
                chats = {};
                loaded = null;
            }
        };
        return repository;
    }]);
