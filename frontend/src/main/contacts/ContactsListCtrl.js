// The contact list: search, the people/destinations filter, and contacts grouped by the first
// letter of their name.
angular.module('hv.Main.Contacts').controller('ContactsListCtrl', ['$scope', '$location', 'ContactsRepository',
    'SelectedContactService', 'AuthSourcesListService', 'UtilsService', 'hvFocus',
    function ($scope, $location, ContactsRepository, SelectedContactService, AuthSourcesListService, UtilsService, hvFocus) {
        $scope.search = { text: '' };
        $scope.filter = 'all';
        $scope.rows = [];
        // Rows are added as the list scrolls: a long list opens and updates fast.
        var PAGE = 60;
        $scope.shown = PAGE;
        $scope.showMore = function () {
            if ($scope.shown < $scope.rows.length)
                $scope.shown += PAGE;
        };

        function matches(contact, text) {
            if (!text)
                return true;
            var needle = text.toLowerCase();
            return String(contact.getName() || '').toLowerCase().indexOf(needle) >= 0 ||
                UtilsService.accountToEmail(contact.getAccount()).toLowerCase().indexOf(needle) >= 0;
        }

        function shown(contact) {
            if ($scope.filter === 'people' && contact.isDestination())
                return false;
            if ($scope.filter === 'destinations' && !contact.isDestination())
                return false;
            return matches(contact, $scope.search.text);
        }

        // One header row per first letter, then that letter's contacts sorted by name.
        function regroup() {
            var byLetter = {};
            ContactsRepository.getAllSync().forEach(function (contact) {
                var name = contact.getName();
                if (!name || !shown(contact))
                    return;
                var key = String(name).toLowerCase();
                var letter = key.charAt(0);
                (byLetter[letter] = byLetter[letter] || []).push({ key: key, contact: contact });
            });
            var rows = [];
            Object.keys(byLetter).sort().forEach(function (letter) {
                rows.push({ id: '#' + letter, letter: letter });
                byLetter[letter].sort(function (a, b) { return a.key < b.key ? -1 : (a.key > b.key ? 1 : 0); })
                    .forEach(function (entry) { rows.push({ id: entry.contact.getAccount(), contact: entry.contact }); });
            });
            $scope.rows = rows;
        }

        $scope.isUploadEnabled = AuthSourcesListService.isUploadEnabled;
        $scope.setFilter = function (filter) {
            $scope.filter = filter;
            $scope.shown = PAGE;
            regroup();
        };
        $scope.clearSearch = function () {
            $scope.search.text = '';
            hvFocus('contactsSearch');
        };
        $scope.addOrInvite = function () { $location.path('/contacts/addinvite'); };
        $scope.open = function (contact) {
            SelectedContactService.set(contact);
            $location.path('/contacts/' + contact.getAccount());
        };
        $scope.sendFiles = function (contact) { $location.path('/sendfile/' + contact.getAccount()); };

        $scope.$watch('search.text', function () {
            $scope.shown = PAGE;
            regroup();
        });
        // Presence alone changes no row: the rows show the contacts' own online flags.
        $scope.$on('contacts/update', function (event, reshaped) {
            if (reshaped !== false)
                regroup();
        });
        ContactsRepository.getAll().then(regroup);
    }]);
