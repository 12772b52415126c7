// The engine's pushes about transfers reach the lists; sign-out empties them.
angular.module('hv.Main')
    .run(['$rootScope', 'HostEvtHandler', 'SystemCleanerService', 'TransfersRepository', 'TransfersObserver',
        'TransfersUtils',
        function ($rootScope, HostEvtHandler, SystemCleanerService, TransfersRepository, TransfersObserver,
                  TransfersUtils) {
            function changed(url) {
                return function (event) {
                    // A push of the kind's whole map (both come empty whenever the engine clears
                    // its lists) holds its transfers by back-end id.
                    if (event.args === undefined) {
                        var whole = {};
                        whole[url] = event.data;
                        TransfersUtils.unpackAll(whole, url).forEach(TransfersRepository.updateSync);
                        return;
                    }
                    var transfer = TransfersUtils.prepare(event.data, event.args, url);
                    if (transfer)
                        TransfersRepository.updateSync(transfer);
                };
            }
            function removed(url) {
                return function (event) {
                    var transfer = TransfersUtils.prepare(event.data, event.args, url);
                    if (transfer)
                        TransfersRepository.removeSync(transfer);
                };
            }
            HostEvtHandler.register('downloads', changed('downloads'));
            HostEvtHandler.register('uploads', changed('uploads'));
            HostEvtHandler.register('removeDownload', removed('downloads'));
            HostEvtHandler.register('removeUpload', removed('uploads'));
            SystemCleanerService.register('transfers', function () { TransfersRepository.clearSync(); });
            // The first read after sign-in, so that the sidebar's count is right before the lists are opened.
            $rootScope.$on('loggedInUser/update', function () {
                if (!TransfersRepository.isRead())
                    TransfersRepository.getAll();
            });
            // The sidebar counts the pending incoming transfers: once for a batch of pushes (one per
            // running transfer each tick), not once per push.
            var countQueued = false;
            TransfersObserver.subscribeToIncoming(function () {
                if (countQueued)
                    return;
                countQueued = true;
                $rootScope.$evalAsync(function () {
                    countQueued = false;
                    $rootScope.$broadcast('transfers/incoming/update', TransfersRepository.getIncomingSync());
                });
            });
        }]);
