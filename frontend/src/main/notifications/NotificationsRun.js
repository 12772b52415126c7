// Unread counters follow "events" pushes; sign-out forgets them.
angular.module('hv.Main.Notifications').run(['HostEvtHandler', 'SystemCleanerService', 'NotificationsRepository',
    function (HostEvtHandler, SystemCleanerService, NotificationsRepository) {
        HostEvtHandler.register('events', function (event) { NotificationsRepository.setNotificationSync(event.data); });
        SystemCleanerService.register('contactRepository', function () { NotificationsRepository.setNotificationSync({}); });
    }]);
