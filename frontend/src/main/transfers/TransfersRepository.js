// The page's copy of the transfers: the incoming and the outgoing list. Filled by one read of
// each kind after sign-in, then by pushes; the engine owns the data.
angular.module('hv.Main')
    .factory('TransfersRepository', ['$q', 'TransfersDAO', 'TransfersObserver',
        function ($q, TransfersDAO, TransfersObserver) {
            var lists = { download: [], upload: [] };
            var read = false;
            var reading = null;
            // The transfers the engine no longer holds, by kind and id: a push made before the
            // deletion, or one of the parts still in flight while it is canceled, may come after
            // the answer and must not bring the row back.
            var gone = {};

            function indexIn(list, id) {
                for (var i = 0; i < list.length; i++) {
                    if (list[i].id === id)
                        return i;
                }
                return -1;
            }
            function notify(kind) { TransfersObserver.notifyKind(kind, lists[kind]); }
            function ensureRead() {
                if (read)
                    return $q.when();
                if (!reading) {
                    reading = repository.refresh()['finally'](function () { reading = null; });
                }
                return reading;
            }
            function goneKey(transfer) { return transfer.type + ':' + transfer.id; }
            function forget(transfer) {
                gone[goneKey(transfer)] = true;
                dropById(transfer.type, transfer.id);
            }
            function dropById(kind, id) {
                var index = indexIn(lists[kind], id);
                if (index < 0)
                    return false;
                lists[kind].splice(index, 1);
                notify(kind);
                TransfersObserver.notifyItem(id, null);
                return true;
            }

            var repository = {
                addSync: function (transfer) {
                    lists[transfer.type].push(transfer);
                    notify(transfer.type);
                    TransfersObserver.notifyItem(transfer.id, transfer);
                },
                updateSync: function (transfer) {
                    if (gone[goneKey(transfer)])
                        return;
                    var list = lists[transfer.type];
                    var index = indexIn(list, transfer.id);
                    if (index < 0)
                        list.push(transfer);
                    else
                        list[index] = transfer;
                    notify(transfer.type);
                    TransfersObserver.notifyItem(transfer.id, transfer);
                },
                // Asks the engine to delete; the row goes once the engine has answered, also when
                // the engine answers that it holds no such transfer.
                remove: function (transfer) {
                    return TransfersDAO.remove(transfer).then(function () {
                        forget(transfer);
                    }, function (failure) {
                        if (!TransfersDAO.isUnknownTransfer(failure))
                            return $q.reject(failure);
                        forget(transfer);
                    });
                },
                // The engine answered a change of the transfer that it holds no such transfer.
                forgetSync: function (transfer) { forget(transfer); },
                // The engine has dropped the transfer itself: the row goes at once.
                removeSync: function (transfer) { return dropById(transfer.type, transfer.id); },
                save: function (transfer) {
                    if (repository.findById(transfer.id))
                        return TransfersDAO.update(transfer);
                    return TransfersDAO.create(transfer).then(function (reply) {
                        repository.addSync(transfer);
                        return reply;
                    });
                },
                getIncoming: function () { return ensureRead().then(function () { return lists.download; }); },
                getOutgoing: function () { return ensureRead().then(function () { return lists.upload; }); },
                getAll: function () {
                    return ensureRead().then(function () { return lists.download.concat(lists.upload); });
                },
                getIncomingSync: function () { return lists.download; },
                getOutgoingSync: function () { return lists.upload; },
                refresh: function () {
                    return TransfersDAO.fetchAll().then(function (both) {
                        lists.download = both.incoming;
                        lists.upload = both.outgoing;
                        read = true;
                        notify('download');
                        notify('upload');
                        return lists.download.concat(lists.upload);
                    });
                },
                findById: function (id) {
                    var index = indexIn(lists.download, id);
                    if (index >= 0)
                        return lists.download[index];
                    index = indexIn(lists.upload, id);
                    return index >= 0 ? lists.upload[index] : null;
                },
                getByState: function (status, kind) {
                    return (lists[kind] || []).filter(function (transfer) { return transfer.status === status; });
                },
                getUnhandled: function () { return repository.getByState('pending', 'download'); },
                getByAccount: function (account, kind) {
                    var all = kind ? lists[kind] || [] : lists.download.concat(lists.upload);
                    return all.filter(function (transfer) { return transfer.getRemoteAccounts().indexOf(account) >= 0; });
                },
                checkActive: function () {
                    return repository.getAll().then(function (all) {
                        return all.some(function (transfer) {
                            return transfer.status === 'running' || transfer.getRemoteStatus() === 'running';
                        });
                    });
                },
                isRead: function () { return read; },
                clearSync: function () {
                    gone = {};
                    lists.download = [];
                    lists.upload = [];
                    read = false;
                    notify('download');
                    notify('upload');
                }
            };
            return repository;
        }]);
