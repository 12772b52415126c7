// The contact list follows "contacts" pushes (destinations first, then the people), and sign-out
// forgets the list and the caches.
angular.module('hv.Main.Contacts').run(['$rootScope', 'HostEvtHandler', 'SystemCleanerService', 'ContactsDAO',
    'ContactsFactory', 'ContactsRepository', 'ContactsService', 'ContactsCacheService', 'SelectedContactService',
    'DestinationPanelStateService',
    function ($rootScope, HostEvtHandler, SystemCleanerService, ContactsDAO, ContactsFactory, ContactsRepository,
              ContactsService, ContactsCacheService, SelectedContactService, DestinationPanelStateService) {
        HostEvtHandler.register('contacts', function (event) {
            var people = ContactsFactory.createAll(event.data);
            ContactsDAO.getDestinations().then(function (destinations) {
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
        SystemCleanerService.register('contactRepository', ContactsRepository.reset);
    }]);
