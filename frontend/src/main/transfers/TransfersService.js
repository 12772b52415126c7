// The controls' commands. Status changes that the page asks for are checked against the table of
// allowed moves; other targets are the engine's to judge.
angular.module('hv.Main')
    .factory('TransfersService', ['$q', 'TransfersDAO', 'TransfersRepository',
        function ($q, TransfersDAO, TransfersRepository) {
            var allowedFrom = {
                paused: ['running', 'pausing', 'queued', 'queuing'],
                pausing: ['running', 'queued'],
                running: ['pending', 'paused', 'complete', 'failed', 'canceled'],
                pending: ['running'],
                queued: ['running', 'paused', 'queuing', 'pending']
            };
            function canChange(from, to) { return !allowedFrom[to] || allowedFrom[to].indexOf(from) >= 0; }

            function change(transfer, target, prepare) {
                if (!canChange(transfer.status, target))
                    return $q.reject('Could not change transfer state to ' + target + ' from ' + transfer.status);
                var before = { status: transfer.status, version: angular.copy(transfer._) };
                if (prepare)
                    prepare();
                transfer.status = target;
                return TransfersDAO.update(transfer).then(function (entry) {
                    if (angular.isObject(entry) && entry.status && entry.status !== transfer.status &&
                        canChange(transfer.status, entry.status))
                        transfer.status = entry.status;
                    return transfer;
                }, function (failure) {
                    // Refused or collided: the row shows what the engine has until its next push.
                    transfer.status = before.status;
                    if (transfer._ && transfer._.action)
                        delete transfer._.action;
                    return $q.reject(failure);
                });
            }

            var service = {
                canChange: canChange,
                pause: function (transfer) { return change(transfer, transfer.status === 'queued' ? 'paused' : 'pausing'); },
                start: function (transfer) { return change(transfer, 'running'); },
                accept: function (transfer) { return change(transfer, 'running'); },
                restart: function (transfer) {
                    return change(transfer, 'running', function () {
                        transfer.files.forEach(function (file) { file.transferredBytes = 0; });
                        transfer._ = angular.extend({}, transfer._, { action: 'restart' });
                    });
                },
                remove: function (transfer) { return TransfersRepository.remove(transfer); },
                cancel: function (transfer) { return TransfersRepository.remove(transfer); },
                reject: function (transfer) { return TransfersRepository.remove(transfer); }
            };
            return service;
        }]);
