// One contact's details: the person's profile fields or the destination's, with chat, send and
// delete.
angular.module('hv.Main.Contacts').controller('ContactsDetailsCtrl', ['$scope', '$location', '$log', 'SelectedContactService',
    'ContactsDAO', 'ContactsRepository', 'CountryListService', 'SettingsDAO', 'HostEnv', 'AuthSourcesListService', 'UtilsService',
    function ($scope, $location, $log, SelectedContactService, ContactsDAO, ContactsRepository, CountryListService, SettingsDAO,
              HostEnv, AuthSourcesListService, UtilsService) {
        var TRASH_ICON = ':/images/frontend/hv-dialog-icon-trash.png';
        var contact = SelectedContactService.get();
        $scope.contact = contact;
        $scope.sections = [];
        $scope.isUploadEnabled = AuthSourcesListService.isUploadEnabled;

        function section(title, entries) {
            return { title: title, entries: (entries || []).filter(function (entry) { return !!entry; }) };
        }

        function location(profile) {
            var city = profile.userCity || '';
            var country = profile.userCountry ? CountryListService.getNameByCode(profile.userCountry) : '';
            return city && country ? city + ', ' + country : (city || country);
        }

        function phones(profile) {
            var numbers = profile.phoneNumber || {};
            return Object.keys(numbers).map(function (key) {
                var entry = numbers[key] || {};
                return (entry.number || key) + (entry.type === 1 ? ' (home)' : ' (work)');
            });
        }

        function show(profile) {
            if (!contact)
                return;
            if (contact.isDestination()) {
                var destination = contact.getDestination() || {};
                $scope.sections = [section('Destination Name', [destination.name]),
                                   section('Destination type', [destination.displayType]),
                                   section('Additional details', [destination.displayDescription])];
                return;
            }
            profile = profile || {};
            $scope.sections = [section('Email address', [UtilsService.accountToEmail(contact.getAccount())]),
                               section('Phone numbers', phones(profile)),
                               section('Location', [location(profile)]),
                               section('Company', [profile.organization]),
                               section('Website', [profile.url])];
        }

        function read() {
            if (!contact || contact.isDestination())
                return show();
            ContactsDAO.fetchProfile(contact.getAccount()).then(show, function () { show(); });
        }

        function remove() {
            ContactsRepository.removeByAccount(contact.getAccount()).then(function () {
                $location.path('/contacts/list');
            }, function (error) {
                $log.warn('Deleting the contact failed', error);
            });
        }

        $scope.back = function () { $location.path('/contacts/list'); };
        $scope.sendFiles = function () { $location.path('/sendfile/' + contact.getAccount()); };

        $scope.deleteContact = function () {
            SettingsDAO.fetchAll().then(function (settings) {
                if (settings && settings.hidePromptOnUserRemoval === true)
                    return remove();
                HostEnv.showMessageBox(TRASH_ICON, 'Are you sure you want to delete the contact \'' + contact.getName() + '\' ?',
                    'This action cannot be undone', ['Delete', 'Cancel', 'Delete and don\'t ask me again'], '', false,
                    function (answer) {
                        UtilsService.safeApply($scope, function () {
                            if (answer === 0)
                                remove();
                            else if (answer === 2) {
                                settings.hidePromptOnUserRemoval = true;
                                SettingsDAO.update(settings).then(remove);
                            }
                        });
                    });
            });
        };

        show();
        read();
        $scope.$on('contacts/update', function () {
            if (contact && !contact.isDestination())
                read();
        });
    }]);
