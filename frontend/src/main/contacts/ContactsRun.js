// The contact list follows "contacts" pushes (destinations first, then the people), and sign-out
// forgets the list and the caches.
angular.module('hv.Main.Contacts').run(['$rootScope', 'HostEnv', 'HostEvtHandler', 'SystemCleanerService', 'ContactsDAO',
    'ContactsFactory', 'ContactsRepository', 'ContactsService', 'ContactsCacheService', 'SelectedContactService',
    'DestinationPanelStateService',
    function ($rootScope, HostEnv, HostEvtHandler, SystemCleanerService, ContactsDAO, ContactsFactory, ContactsRepository,
              ContactsService, ContactsCacheService, SelectedContactService, DestinationPanelStateService) {
        // Counts clean-ups: a push still waiting for destinations learns that its sign-in ended.
        var cleanUps = 0;
        HostEvtHandler.register('contacts', function (event) {
            // The engine pushes its emptied roster as it signs out, after the clean-up here. A push
            // while signed out belongs to no sign-in: merged, it would stand for the next sign-in's
            // list, which is read from the engine at its first use instead.
            if (!HostEnv.isLoggedIn())
                return;
            var cleanUpsBefore = cleanUps;
            var people = ContactsFactory.createAll(event.data);
            ContactsDAO.getDestinations().then(function (destinations) {
                if (cleanUpsBefore === cleanUps)
                    ContactsRepository.setContactsSync(destinations.concat(people));
            });
        });
        // A chat opened from outside may be with somebody the list has not read yet.
        $rootScope.$on('contacts/refresh/needed', function () { ContactsService.newContactedAdded = true; });
        SystemCleanerService.register('contacts', function () {
            ContactsCacheService.reset();
            DestinationPanelStateService.reset();
            SelectedContactService.reset();
        });
        SystemCleanerService.register('contactRepository', function () {
            cleanUps += 1;
            ContactsRepository.reset();
        });
    }]);
