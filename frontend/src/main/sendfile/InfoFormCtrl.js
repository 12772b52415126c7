// Recipient, business unit, K7 destination fields, title and description of the send screen.
angular.module('hv.Main.SendFile')
    .controller('InfoFormCtrl', ['$scope', '$rootScope', '$stateParams', '$location', '$log', '$q', 'HostEnv',
        'UtilsService', 'AuthSourcesListService', 'ContactsRepository', 'ContactsService', 'LoggedInUserService',
        'SendFileCacheService', 'DestinationPermissions', 'SelectedDestinationService', 'DestinationPanelStateService',
        'DestinationsService', 'K7Accounts', 'ContactAvatarService',
        function ($scope, $rootScope, $stateParams, $location, $log, $q, HostEnv, UtilsService, AuthSourcesListService,
                  ContactsRepository, ContactsService, LoggedInUserService, SendFileCacheService, DestinationPermissions,
                  SelectedDestinationService, DestinationPanelStateService, DestinationsService, K7Accounts,
                  ContactAvatarService) {
            var sf = $scope.sf;
            var contacts = [];
            $scope.choice = { recipient: null, agency: null };
            $scope.adding = false;
            // Resolved when the user leaves the view, or signs out (before the sign-in view replaces
            // it, and before the shell ends the adds still out): what "Add contact and send" had not
            // finished then ends without a word and chooses nobody.
            var leaving = $q.defer();
            var left = false;
            function leave() {
                left = true;
                leaving.resolve();
            }
            // The account the user asked for last, from the box or by an address: an add that
            // ends after the user moved on takes no recipient.
            var asked = null;
            // The accounts being added now. Each person is added once however often she is asked
            // for, while someone else asked for meanwhile is added beside her.
            var running = {};
            // The accounts whose add failed, while the message saying so is open.
            var failing = {};
            // Send waits while the person asked for last is being added: the recipient shown is
            // the one she replaces. When the add fails it waits until the message about it is
            // closed, so that a click that comes before the message shows sends nothing either.
            // An add the user has moved away from holds nothing back.
            sf.recipientBeingAdded = function () { return !!asked && (!!running[asked] || !!failing[asked]); };
            // A view that is gone is digested no more: what still comes for it (a message of its own
            // closed over the sign-in view) is dropped, as its scope's own $apply drops it.
            function inDigest(change) {
                if ($scope.$$destroyed)
                    return;
                if ($rootScope.$$phase)
                    change();
                else
                    $scope.$apply(change);
            }
            function tellFailure(account, text) {
                failing[account] = true;
                sf.alert(text, function () { inDigest(function () { delete failing[account]; }); });
            }

            $scope.isP2P = function () { return AuthSourcesListService.isP2PEnabled(); };
            $scope.showTexts = function () { return $scope.isP2P() && sf.area !== 'fields' && sf.area !== 'library'; };
            $scope.isK7 = function () { return K7Accounts.isMediaLibrary(sf.recipient()); };

            function offered() {
                return contacts.filter(function (contact) {
                    return $scope.isP2P() || (contact.destination && contact.destination.type === 'K7');
                });
            }
            function emailOf(contact) { return contact.destination ? '' : UtilsService.accountToEmail(contact.account); }
            function asChoice(contact) { return { id: contact.account, text: contact.name || emailOf(contact), contact: contact }; }
            function findContact(account) {
                return contacts.filter(function (contact) { return contact.account === account; })[0] || null;
            }
            function loadContacts() {
                return ContactsRepository.getAll().then(function (list) {
                    contacts = (list || []).slice();
                    syncChoice();
                }, function (failure) { $log.warn('no contacts for the send view: ' + failure); });
            }
            function syncChoice() {
                var account = sf.recipient();
                var contact = account ? findContact(account) : null;
                sf.recipientContact = contact;
                $scope.choice.recipient = account ? asChoice(contact || { account: account, name: UtilsService.accountToEmail(account) }) : null;
            }
            function storeForm() { SendFileCacheService.saveForm(sf.form); }

            function matching(term) {
                term = String(term || '').toLowerCase();
                return offered().filter(function (contact) {
                    return String(contact.name || '').toLowerCase().indexOf(term) >= 0 ||
                        emailOf(contact).toLowerCase().indexOf(term) >= 0;
                });
            }

            // The recipient box: matching by name or e-mail, sorted by name while typing.
            $scope.select2Options = {
                allowClear: true,
                placeholder: 'Send to',
                maximumInputLength: 100,
                query: function (query) {
                    var term = String(query.term || '').toLowerCase();
                    var results = matching(term);
                    if (term)
                        results.sort(function (a, b) { return String(a.name).localeCompare(String(b.name)); });
                    $scope.lastTerm = query.term;
                    query.callback({ results: results.map(asChoice) });
                },
                formatResult: function (choice) {
                    var element = angular.element('<span class="sf-choice"><img width="32" height="32"> <span></span></span>');
                    element.find('span').text(choice.text);
                    var image = element.find('img')[0];
                    image.src = choice.contact && choice.contact.destination ? ContactAvatarService.getProjectAvatarAsDataUri()
                        : ContactAvatarService.getDefaultAvatarAsDataUri();
                    if (choice.contact && !choice.contact.destination)
                        ContactAvatarService.updateNode(image, choice.contact.account);
                    return element;
                },
                formatSelection: function (choice) { return angular.element('<span></span>').text(choice.text); },
                formatNoMatches: function (term) {
                    if (UtilsService.validateEmail(term) && $scope.isP2P())
                        return '<a class="sf-add-contact">Add contact and send</a>';
                    return 'No matches found.' + ($scope.isP2P() ? ' To add a new contact enter a valid email.' : '');
                },
                escapeMarkup: function (markup) { return markup; }
            };
            // The box's list stops the mouse's events from bubbling: the link is caught on their way
            // down, and closes the list as Enter does.
            function onNoMatchClick(event) {
                if (!angular.element(event.target).hasClass('sf-add-contact'))
                    return;
                var term = $scope.lastTerm;
                angular.element('.sf-recipient').select2('close');
                $scope.$apply(function () { $scope.addContactAndSend(term); });
            }
            // Enter on a valid address that matches nobody does what the link does. Caught before
            // the box's own key handling, which swallows Enter.
            function onEnterInBox(event) {
                if (event.keyCode !== 13 && event.key !== 'Enter')
                    return;
                var box = angular.element('.sf-recipient').data('select2');
                if (!box || !box.search || event.target !== box.search[0])
                    return;
                var term = String(event.target.value || '').trim();
                if (!$scope.isP2P() || !UtilsService.validateEmail(term) || matching(term).length)
                    return;
                event.preventDefault();
                event.stopPropagation();
                angular.element('.sf-recipient').select2('close');
                $scope.$apply(function () { $scope.addContactAndSend(term); });
            }
            // Taking the recipient the box shows again is a choice too, though the box reports no
            // change for it, nor starts a digest: Send, held for an add the user moved away from,
            // is free at once.
            function onPicked(event) { inDigest(function () { asked = event.val; }); }
            document.addEventListener('mousedown', onNoMatchClick, true);
            document.addEventListener('keydown', onEnterInBox, true);
            angular.element(document).on('select2-selected', '.sf-recipient', onPicked);
            $scope.$on('auth/signingOut', leave);
            $scope.$on('$destroy', function () {
                leave();
                document.removeEventListener('mousedown', onNoMatchClick, true);
                document.removeEventListener('keydown', onEnterInBox, true);
                angular.element(document).off('select2-selected', '.sf-recipient', onPicked);
            });

            // "Add contact and send": the address is looked up in the directory and added or invited.
            // Enter and then a click, or a double-click on the link, ask for it twice: the second
            // asking while the first is under way adds nobody again, yet it is what was asked last.
            $scope.addContactAndSend = function (term) {
                var email = String(term || '').trim().toLowerCase();
                if (!UtilsService.validateEmail(email))
                    return;
                var account = UtilsService.emailToAccount(email);
                var known = findContact(account);
                asked = account;
                if (running[account])
                    return;
                angular.element('.select2-drop-active input').blur();
                if (ContactsService.isOwnAddress(email)) {
                    angular.element('.sf-recipient').select2('close');
                    return ContactsService.refuseOwnAddress(email);
                }
                // Someone who only wrote first is not held: she is added like anybody new.
                if (known && !known.localOnly) {
                    choose(account);
                    return;
                }
                running[account] = true;
                $scope.adding = true;
                // Added as the add form adds: the directory decides between adding and inviting,
                // and the person becomes the recipient only once that was done. A look-up still
                // out when the user leaves is dropped; an add already asked for still happens, but
                // the view that was left neither speaks nor takes the recipient.
                ContactsService.searchContactByEmail(email, leaving.promise).then(function (profile) {
                    var name = profile ? [profile.firstName, profile.lastName].join(' ').trim() : '';
                    var add = profile ? [email] : [], invite = profile ? [] : [email];
                    return ContactsService.addOrInvite(add, invite).then(function (refused) {
                        // Done, or may have been done without an answer saying so.
                        if (!ContactsService.refusedAddresses(refused).length)
                            ContactsService.newContactedAdded = true;
                        if (left)
                            return;
                        if (refused.length) {
                            if (ContactsService.addressesToTryAgain(refused).length)
                                keepForRetry(email);
                            tellFailure(account, ContactsService.describeRefusals(refused));
                            return;
                        }
                        var listed = findContact(account);
                        if (!listed)
                            contacts.push({ account: account, name: name || email, online: false });
                        else
                            delete listed.localOnly;
                        if (asked === account)
                            choose(account);
                    });
                }, function (failure) {
                    if (left || (failure && failure.cancelled))
                        return;
                    $log.warn('directory search failed: ' + angular.toJson(failure));
                    angular.element('.sf-recipient').select2('close');
                    keepForRetry(email);
                    tellFailure(account, email + ' could not be looked up, so it was neither added nor invited. ' +
                                ContactsService.failureText(failure));
                })['finally'](function () {
                    delete running[account];
                    $scope.adding = Object.keys(running).length > 0;
                });
            };

            // An address that could not be added is not lost: the box's next opening starts with it,
            // so that the user can try again at once.
            function keepForRetry(email) {
                var recipientBox = angular.element('.sf-recipient');
                var box = recipientBox.data('select2');
                if (!box)
                    return;
                box.nextSearchTerm = email;
                recipientBox.one('select2-open', function () { box.nextSearchTerm = undefined; });
            }

            // A new recipient: its destination rules, then what its kind shows.
            function choose(account) {
                sf.form.recipients = account ? [account] : [];
                syncChoice();
                storeForm();
                SelectedDestinationService.clearAllData();
                if (!account) {
                    sf.clearDestination();
                    sf.businessUnits = null;
                    return;
                }
                DestinationPermissions.setRootDestination(account);
                var reason = DestinationPermissions.whyAreFilesInvalid([]);
                if (reason) {
                    DestinationPermissions.resolveReason(reason).then(function () {
                        sf.reload();
                        choose(account);
                    }, function () {
                        sf.form = { name: '', description: '', recipients: [] };
                        storeForm();
                        syncChoice();
                        sf.clearDestination();
                    });
                    return;
                }
                showDestinationFor(account);
            }
            function showDestinationFor(account) {
                if (K7Accounts.isProjects(account)) {
                    sf.area = 'panel';
                    DestinationPanelStateService.setOpen(true);
                    showBusinessUnits('projects');
                } else if (K7Accounts.isLibrary(account)) {
                    sf.area = 'library';
                    showBusinessUnits('library');
                } else {
                    sf.area = null;
                    sf.businessUnits = null;
                }
            }
            function showBusinessUnits(destinationId) {
                var agencies = SelectedDestinationService.getAvailableAgencies()[destinationId] || [];
                sf.businessUnits = agencies;
                var current = SelectedDestinationService.getSelectedAgency() || {};
                var id = current.id || SelectedDestinationService.getSelectedAgencyId();
                var preselected = agencies.filter(function (agency) { return agency.id === id; })[0] || agencies[0] || null;
                $scope.choice.agency = preselected;
                if (preselected)
                    SelectedDestinationService.setSelectedAgency(preselected);
            }
            $scope.$watch('choice.recipient', function (choice, before) {
                if (choice === before)
                    return;
                var account = choice ? choice.id : null;
                // The box set back to the recipient is no choice of the user's.
                if (account === sf.recipient())
                    return;
                asked = account;
                // Someone who only wrote first is listed as a match but not held: taken from the
                // box, she is added as "Add contact and send" adds her, and is the recipient only
                // once that was done. The box shows the previous choice meanwhile.
                var contact = account ? findContact(account) : null;
                if (contact && contact.localOnly) {
                    syncChoice();
                    $scope.addContactAndSend(emailOf(contact));
                    return;
                }
                choose(account);
            });
            $scope.agencyChanged = function () {
                var agency = $scope.choice.agency;
                SelectedDestinationService.setSelectedAgency(agency || {});
                if (K7Accounts.isProjects(sf.recipient()) && sf.area !== 'fields') {
                    SelectedDestinationService.clearAllData();
                    DestinationPanelStateService.reset();
                    sf.area = 'panel';
                    DestinationPanelStateService.setOpen(true);
                    $scope.$broadcast('hvDestinationPanel/restart');
                }
            };
            $scope.$watch('sf.form.name', function (value, before) { if (value !== before) storeForm(); });
            $scope.$watch('sf.form.description', function (value, before) { if (value !== before) storeForm(); });

            // The destination fields once a folder is chosen.
            $scope.selectedProject = function () { return SelectedDestinationService.getSelectedProject(); };
            $scope.selectedFolder = function () { return SelectedDestinationService.getSelectedDestination(); };
            $scope.selectedFile = function () { return SelectedDestinationService.getSelectedFile(); };
            $scope.selectedAsset = function () { return SelectedDestinationService.getSelectedAsset(); };
            $scope.fieldsEditable = function () {
                return DestinationPanelStateService.getLevels().length > 0 && !SelectedDestinationService.getSelectedFile();
            };
            $scope.projectText = function () {
                var project = $scope.selectedProject();
                return project && project.name ? project.name : '\uD83D\uDEAB Access error';
            };
            $scope.folderText = function () {
                var folder = $scope.selectedFolder();
                if (!folder || !folder.name)
                    return '\uD83D\uDEAB Access error';
                return (folder.isWritable === false ? '\uD83D\uDEAB ' : '') + folder.name;
            };
            $scope.editProject = function () {
                if (!$scope.fieldsEditable())
                    return;
                DestinationPanelStateService.setLevels([]);
                sf.area = 'panel';
                $scope.$broadcast('hvDestinationPanel/restart');
            };
            $scope.editFolder = function () {
                if (!$scope.fieldsEditable())
                    return;
                sf.area = 'panel';
                $scope.$broadcast('hvDestinationPanel/restart');
            };
            $scope.$on('hvDestinationPanel/selected', function () { sf.area = 'fields'; });

            // Offline: nobody to choose.
            $scope.$on('loggedInUser/update', function (event, user) {
                if (!user || user.online !== true)
                    contacts = [];
                else
                    loadContacts();
            });
            $scope.$on('contacts/update', loadContacts);

            // Entry with a path parameter: a bare account, or the JSON of an upload request.
            function enter() {
                var parameter = $stateParams.jsonString;
                if (!AuthSourcesListService.isUploadEnabled()) {
                    if (parameter)
                        sf.alert('You do not have the required permissions to upload a file.');
                    $location.path('/transfers/incoming');
                    return $q.when();
                }
                if (!parameter) {
                    DestinationPermissions.setRootDestination(sf.recipient());
                    if (sf.recipient())
                        showDestinationFor(sf.recipient());
                    return $q.when();
                }
                var request;
                try {
                    request = String(parameter).charAt(0) === '{' ? angular.fromJson(String(parameter).replace(/%2F/g, '/'))
                        : { to: parameter };
                } catch (error) {
                    request = { to: parameter };
                }
                var destination = request.destination || {};
                if ((destination.project && destination.project.error) || (destination.folder && destination.folder.error)) {
                    sf.alert('Access forbidden');
                    $location.path('/sendfile');
                    return $q.when();
                }
                sf.form.recipients = request.to ? [request.to] : [];
                storeForm();
                DestinationPermissions.setRootDestination(request.to);
                DestinationPanelStateService.reset();
                sf.area = null;
                sf.businessUnits = null;
                SelectedDestinationService.clearAllData();
                if (request.k7Type)
                    SelectedDestinationService.setSelectedK7Type(request.k7Type);
                if (K7Accounts.isProjects(request.to)) {
                    if (request.destination) {
                        if (destination.agency)
                            SelectedDestinationService.setSelectedAgencyId(String(destination.agency));
                        SelectedDestinationService.setSelectedProject(destination.project);
                        SelectedDestinationService.setSelectedDestination(destination.folder);
                        if (destination.file)
                            SelectedDestinationService.setSelectedFile(destination.file);
                        sf.area = 'fields';
                        showBusinessUnits('projects');
                    } else {
                        showDestinationFor(request.to);
                    }
                } else if (K7Accounts.isLibrary(request.to)) {
                    if (destination.agency)
                        SelectedDestinationService.setSelectedAgencyId(String(destination.agency));
                    if (destination.asset)
                        SelectedDestinationService.setSelectedAsset(destination.asset);
                    showDestinationFor(request.to);
                }
                return $q.when();
            }
            enter().then(loadContacts);
            // The business units come with the destinations, which may answer after the entry.
            DestinationsService.getK7Destination().then(function () {
                var recipient = sf.recipient();
                if (K7Accounts.isMediaLibrary(recipient))
                    showBusinessUnits(K7Accounts.kindOf(recipient));
            });
        }]);
