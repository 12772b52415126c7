// The controls' commands. Status changes that the page asks for are checked against the table of
// allowed moves; other targets are the engine's to judge.
angular.module('hv.Main')
    .factory('TransfersService', ['$q', 'TransfersDAO', 'TransfersRepository', 'TransfersUtils',
        function ($q, TransfersDAO, TransfersRepository, TransfersUtils) {
            var allowedFrom = {
                paused: ['running', 'pausing', 'queued', 'queuing'],
                pausing: ['running', 'queued'],
                running: ['pending', 'paused', 'complete', 'failed', 'canceled'],
                pending: ['running'],
                queued: ['running', 'paused', 'queuing', 'pending']
            };
            // A running transfer's version moves on with every part it finishes, so the row's copy
            // is often one push behind when the user clicks: the change is tried again on the
            // engine's newer copy, a few times at most.
            var RETRIES_AFTER_COLLISION = 2;
            function canChange(from, to) { return !allowedFrom[to] || allowedFrom[to].indexOf(from) >= 0; }

            // The engine's copy that a collision answer carries, when it is newer than the one sent.
            function newerCopy(failure, transfer, sentVersion) {
                var kind = transfer.isIncoming() ? TransfersDAO.INCOMING_URL : TransfersDAO.OUTGOING_URL;
                var map = failure && failure.status === 409 && angular.isObject(failure.data) ?
                    failure.data[TransfersDAO.urlOf(transfer)] : null;
                if (!angular.isObject(map) || !angular.isObject(map._) || map._.version === undefined ||
                    map._.version === sentVersion)
                    return null;
                return TransfersUtils.prepare(map, transfer.backendId, kind);
            }

            function change(transfer, target, prepare, retries) {
                if (!canChange(transfer.status, target))
                    return $q.reject('Could not change transfer state to ' + target + ' from ' + transfer.status);
                var before = { status: transfer.status, version: angular.copy(transfer._) };
                if (prepare)
                    prepare(transfer);
                transfer.status = target;
                return TransfersDAO.update(transfer).then(function (entry) {
                    if (angular.isObject(entry) && entry.status && entry.status !== transfer.status &&
                        canChange(transfer.status, entry.status))
                        transfer.status = entry.status;
                    return transfer;
                }, function (failure) {
                    if (TransfersDAO.isUnknownTransfer(failure)) {
                        TransfersRepository.forgetSync(transfer);
                        return $q.reject(failure);
                    }
                    // Refused or collided: the row shows what the engine has until its next push.
                    transfer.status = before.status;
                    if (transfer._ && transfer._.action)
                        delete transfer._.action;
                    var current = retries > 0 ? newerCopy(failure, transfer, (before.version || {}).version) : null;
                    if (!current)
                        return $q.reject(failure);
                    TransfersRepository.updateSync(current);
                    return change(current, target, prepare, retries - 1);
                });
            }
            function changeByUser(transfer, target, prepare) {
                return change(transfer, target, prepare, RETRIES_AFTER_COLLISION);
            }

            var service = {
                canChange: canChange,
                pause: function (transfer) {
                    return changeByUser(transfer, transfer.status === 'queued' ? 'paused' : 'pausing');
                },
                start: function (transfer) { return changeByUser(transfer, 'running'); },
                accept: function (transfer) { return changeByUser(transfer, 'running'); },
                restart: function (transfer) {
                    return changeByUser(transfer, 'running', function (t) {
                        t.files.forEach(function (file) { file.transferredBytes = 0; });
                        t._ = angular.extend({}, t._, { action: 'restart' });
                    });
                },
                remove: function (transfer) { return TransfersRepository.remove(transfer); },
                cancel: function (transfer) { return TransfersRepository.remove(transfer); },
                reject: function (transfer) { return TransfersRepository.remove(transfer); }
            };
            return service;
        }]);
