// One contact's chat: messages and transfer lines in time order, the history buttons, search and
// the message form.
angular.module('hv.Main.Chats').controller('ChatsContactCtrl', ['$scope', '$element', '$window', '$rootScope', '$stateParams', '$location',
    '$q', '$injector', 'ChatsService', 'ChatsRepository', 'ChatTimeline', 'ContactsRepository', 'LoggedInUserService',
    'hvFocus',
    function ($scope, $element, $window, $rootScope, $stateParams, $location, $q, $injector, ChatsService, ChatsRepository, ChatTimeline,
              ContactsRepository, LoggedInUserService, hvFocus) {
        // The transfer lists belong to the transfers module.
        var TransfersRepository = $injector.has('TransfersRepository') ? $injector.get('TransfersRepository') : null;
        var TransfersObserver = $injector.has('TransfersObserver') ? $injector.get('TransfersObserver') : null;
        var LOAD_MORE = 25;
        var account = decodeURIComponent($stateParams.account || '');
        if (account.charAt(0) === '{') {
            try {
                account = JSON.parse(account).account;
            } catch (e) {
                account = '';
            }
        }
        var transfersSeen = {};

        $scope.account = account;
        $scope.contact = null;
        $scope.lines = [];
        $scope.startFrom = 0;
        $scope.search = { open: false, text: '' };
        $scope.message = { text: '' };
        $scope.sending = false;
        // Why the last text was not sent, as the engine said it; gone once the text changes.
        $scope.refusal = '';

        var previous = $rootScope.previousPath || '';
        $scope.backCaption = /^\/contacts\/(?!list|addinvite)/.test(previous) ? 'To contact details' :
            (/^\/transfers\/details\//.test(previous) ? 'To transfer details' : 'To contact list');
        $scope.back = function () { $location.path(previous || '/contacts/list'); };
        $scope.sendFiles = function () { $location.path('/sendfile/' + account); };

        function withContact(transfer) {
            if (typeof transfer.getRemoteClients === 'function')
                return Object.keys(transfer.getRemoteClients() || {}).indexOf(account) >= 0;
            return transfer.type === 'download' ? transfer.sender === account :
                Object.keys(transfer.recipients || {}).indexOf(account) >= 0;
        }

        function changed() {
            $rootScope.$broadcast('hvScrollToBottom/apply', true);
            $rootScope.$broadcast('chats/scroll/check');
        }

        // The transfers with this contact.
        function transfers() {
            if (!TransfersRepository)
                return $q.when([]);
            return $q.when(TransfersRepository.getAll()).then(function (list) {
                return (list || []).filter(withContact);
            }, function () { return []; });
        }

        function rebuild(list) {
            transfersSeen = {};
            list.forEach(function (transfer) {
                transfersSeen[transfer.id] = { remote: ChatTimeline.isRemoteComplete(transfer),
                                               local: ChatTimeline.isLocalComplete(transfer) };
            });
            $scope.lines = ChatTimeline.build(ChatsService.getMessagesForAccount(account), list);
            $scope.startFrom = ChatTimeline.firstShown($scope.lines, Date.now());
            ChatsService.clearNotifications(account);
            changed();
        }

        function transferChanged(transfer) {
            if (!transfer || !withContact(transfer))
                return;
            var seen = transfersSeen[transfer.id];
            var now = Date.now();
            var added = [];
            if (!seen) {
                seen = transfersSeen[transfer.id] = { remote: false, local: false };
                added.push(ChatTimeline.startLine(transfer));
            }
            if (!seen.remote && ChatTimeline.isRemoteComplete(transfer)) {
                seen.remote = true;
                added.push(ChatTimeline.completionLine(transfer, true, now));
            }
            if (!seen.local && ChatTimeline.isLocalComplete(transfer)) {
                seen.local = true;
                added.push(ChatTimeline.completionLine(transfer, false, now));
            }
            if (added.length) {
                $scope.lines = ChatTimeline.sort($scope.lines.concat(added));
                changed();
            }
        }

        function transfersChanged() {
            transfers().then(function (list) { list.forEach(transferChanged); });
        }

        // History buttons. Lines added above keep the lines in view where they were.
        function keepInView(change) {
            var area = $element[0].querySelector('.hv-chat-messages');
            var fromBottom = area ? area.scrollHeight - area.scrollTop : 0;
            change();
            if (area)
                $window.requestAnimationFrame(function () { area.scrollTop = area.scrollHeight - fromBottom; });
        }
        $scope.loadMore = function () {
            keepInView(function () { $scope.startFrom = Math.max($scope.startFrom - LOAD_MORE, 0); });
        };
        $scope.showSince = function (period) {
            keepInView(function () {
                $scope.startFrom = ChatTimeline.indexSince($scope.lines, Date.now() - ChatTimeline.periods[period]);
            });
        };
        $scope.showAll = function () { keepInView(function () { $scope.startFrom = 0; }); };

        // Search.
        $scope.toggleSearch = function () {
            $scope.search.open = !$scope.search.open;
            $scope.search.text = $scope.search.open ? ChatsService.getLastSearch() : '';
            if ($scope.search.open)
                hvFocus('chatSearch');
        };
        $scope.clearSearch = function () {
            $scope.search.text = '';
            hvFocus('chatSearch');
        };
        $scope.$watch('search.text', function (text) {
            if ($scope.search.open)
                ChatsService.setLastSearch(text);
        });
        $scope.matchesSearch = function (line) {
            var needle = String($scope.search.text || '').toLowerCase();
            if (!needle)
                return true;
            return Object.keys(line).some(function (key) {
                return key.charAt(0) !== '$' && String(line[key]).toLowerCase().indexOf(needle) >= 0;
            });
        };
        $scope.onSearchKey = function (event) {
            if (event.ctrlKey && (event.keyCode === 6 || event.keyCode === 102 || event.which === 6 || event.which === 102)) {
                event.preventDefault();
                $scope.toggleSearch();
            }
        };

        // The message form.
        $scope.newLine = function () { $scope.message.text += '\r\n'; };
        $scope.clearMessage = function () { $scope.message.text = ''; };
        $scope.send = function () {
            var text = $scope.message.text;
            if (!String(text || '').trim() || $scope.sending)
                return;
            $scope.sending = true;
            $scope.refusal = '';
            ChatsService.sendMessage(account, text).then(function () {
                $scope.message.text = '';
            }, function (failure) {
                var error = ((failure || {}).data || {})._error || {};
                $scope.refusal = error.message || 'The message was not sent. Please try again.';
            })['finally'](function () {
                // A failed send keeps the text in the form.
                $scope.sending = false;
            });
        };

        $scope.$on('chats/contact/add', function (event, who, message) {
            if (who !== account)
                return;
            $scope.lines = ChatTimeline.sort($scope.lines.concat([message]));
            ChatsService.clearNotifications(account);
            changed();
        });
        $scope.$watch('message.text', function (text, before) {
            if (text !== before)
                $scope.refusal = '';
        });

        // A message told again (a sent text the messaging server returned) takes its line's place.
        $scope.$on('chats/contact/update', function (event, who, message) {
            if (who !== account)
                return;
            $scope.lines = $scope.lines.map(function (line) { return line.id && line.id === message.id ? message : line; });
            changed();
        });
        $scope.$on('chats/contact/set', function (event, who) {
            if (who === account)
                transfers().then(rebuild);
        });
        $scope.$on('notifications/chats/update/all', function () {
            if (ChatsService.getUnreadMessagesCountForAccount(account) > 0)
                ChatsService.clearNotifications(account);
        });

        if (TransfersObserver && TransfersObserver.subscribeToBoth) {
            TransfersObserver.subscribeToBoth(transfersChanged);
            $scope.$on('$destroy', function () { TransfersObserver.unsubscribe(transfersChanged); });
        }

        // The user's own name heads the user's messages.
        LoggedInUserService.getUser();
        ContactsRepository.getByAccount(account).then(function (contact) { $scope.contact = contact; });
        $scope.$on('contacts/update', function () {
            ContactsRepository.getByAccount(account).then(function (contact) { $scope.contact = contact; });
        });
        $q.all([ChatsRepository.load(), transfers()]).then(function (parts) { rebuild(parts[1]); });
    }]);
