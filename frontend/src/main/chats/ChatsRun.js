// Chat histories follow "messages" pushes; sign-out forgets them.
angular.module('hv.Main.Chats').run(['HostEvtHandler', 'SystemCleanerService', 'ChatsRepository',
    function (HostEvtHandler, SystemCleanerService, ChatsRepository) {
        HostEvtHandler.register('messages', function (event) {
            if (event.args)
                ChatsRepository.addFromPush(event.args, event.data);
            else
                ChatsRepository.setAllFromPush(event.data);
        });
        SystemCleanerService.register('contactRepository', ChatsRepository.reset);
    }]);
