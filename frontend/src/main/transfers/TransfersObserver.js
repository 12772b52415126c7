// Who wants to hear of changes: to the incoming list, the outgoing list, or one transfer.
angular.module('hv.Main')
    .factory('TransfersObserver', ['$log', function ($log) {
        var incoming = [], outgoing = [], items = [];
        function add(list, callback, extra) {
            if (typeof callback === 'function')
                list.push({ callback: callback, id: extra });
        }
        function tell(list, args, id) {
            list.slice().forEach(function (entry) {
                if (id !== undefined && entry.id !== id)
                    return;
                try {
                    entry.callback.apply(null, args);
                } catch (error) {
                    $log.error('TransfersObserver: ' + (error && error.stack || error));
                }
            });
        }
        return {
            subscribeToIncoming: function (callback) { add(incoming, callback); },
            subscribeToOutgoing: function (callback) { add(outgoing, callback); },
            subscribeToBoth: function (callback) { add(incoming, callback); add(outgoing, callback); },
            subscribeToItem: function (id, callback) { add(items, callback, id); },
            unsubscribe: function (callback) {
                [incoming, outgoing, items].forEach(function (list) {
                    for (var i = list.length - 1; i >= 0; i--) {
                        if (list[i].callback === callback)
                            list.splice(i, 1);
                    }
                });
            },
            notifyIncoming: function (list) { tell(incoming, [list, 'download']); },
            notifyOutgoing: function (list) { tell(outgoing, [list, 'upload']); },
            notifyKind: function (kind, list) { tell(kind === 'download' ? incoming : outgoing, [list, kind]); },
            // A transfer of that id changed; transfer is null when it is gone.
            notifyItem: function (id, transfer) { tell(items, [transfer], id); }
        };
    }]);
