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

        // The messages of one pushed history map, version records dropped, in id order.
        function messagesOf(map) {
            return Object.keys(map || {}).filter(function (key) { return key !== '_'; }).sort(byId)
                .map(function (key) {
                    var item = map[key] || {};
                    return { text: item.text, isIncoming: item.isIncoming === true, timestamp: Number(item.timestamp) };
                });
        }

        var repository = {
            addSync: function (account, message) {
                (chats[account] = chats[account] || []).push(message);
                $rootScope.$broadcast('chats/contact/add', account, message);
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
                    var message = { text: data.text, isIncoming: false, timestamp: Date.now() };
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

            // A "messages/<account>" push: its first message is new.
            addFromPush: function (account, data) {
                var messages = messagesOf(data);
                if (messages.length)
                    repository.addSync(account, messages[0]);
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
