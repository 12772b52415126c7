// The states of the main screen. A state names its view's controller; the controller belongs to the
// view's module and is looked up when the state is entered (hvViewController).
angular.module('hv.Main')
    .config(['$stateProvider', '$urlRouterProvider', 'hvViewControllerProvider',
        function ($stateProvider, $urlRouterProvider, hvViewControllerProvider) {
            var ctrl = hvViewControllerProvider.named;
            $urlRouterProvider.when('/transfers', '/transfers/incoming');
            $urlRouterProvider.when('/settings', '/settings/system');
            $urlRouterProvider.otherwise('/sendfile/');
            $stateProvider
                .state('main', {
                    url: '/', abstract: true, templateUrl: 'main.tpl.html', controller: 'SidebarCtrl',
                    onEnter: ['UIWindowService', function (UIWindowService) { UIWindowService.prepareForMain(); }]
                })
                .state('main.transfers', {
                    url: 'transfers', abstract: true, template: '<div class="transfers-view" ui-view></div>'
                })
                .state('main.transfers.list', {
                    url: '', abstract: true, templateUrl: 'transfers.TabsLayout.tpl.html',
                    controller: ctrl('TransfersGeneralCtrl')
                })
                .state('main.transfers.list.incoming', {
                    url: '/incoming', templateUrl: 'transfers.List.tpl.html', controller: ctrl('TransfersIncomingCtrl')
                })
                .state('main.transfers.list.outgoing', {
                    url: '/outgoing', templateUrl: 'transfers.List.tpl.html', controller: ctrl('TransfersOutgoingCtrl')
                })
                .state('main.transfers.details', {
                    url: '/details/:id', templateUrl: 'transfers.DetailsLayout.tpl.html'
                })
                .state('main.contacts', {
                    url: 'contacts', abstract: true, template: '<div class="contacts-view" ui-view></div>'
                })
                .state('main.contacts.list', { url: '/list', templateUrl: 'contacts.list.tpl.html' })
                .state('main.contacts.addinvite', { url: '/addinvite', templateUrl: 'contacts.addinvite.tpl.html' })
                .state('main.contacts.details', { url: '/:account', templateUrl: 'contacts.details.tpl.html' })
                .state('main.sendfile', {
                    url: 'sendfile', abstract: true, templateUrl: 'sendfile.tpl.html', controller: ctrl('SendFileCtrl')
                })
                .state('main.sendfile.views', {
                    url: '/:jsonString',
                    views: {
                        'sf-dnd': { templateUrl: 'sf-dnd-container.tpl.html', controller: ctrl('DnDCtrl') },
                        'sf-form': { templateUrl: 'sf-info-form.tpl.html', controller: ctrl('InfoFormCtrl') },
                        'sendFileForm': { templateUrl: 'sendFileForm.tpl.html' }
                    }
                })
                .state('main.settings', {
                    url: 'settings', abstract: true, template: '<div class="settings-view" ui-view></div>'
                })
                .state('main.settings.tabs', {
                    url: '', abstract: true, templateUrl: 'settings.tabs.tpl.html', controller: ctrl('SettingsTabsCtrl')
                })
                .state('main.settings.tabs.system', { url: '/system', templateUrl: 'settings.system.tpl.html' })
                .state('main.settings.tabs.subscriptions', {
                    url: '/subscriptions', templateUrl: 'settings.subscriptions.tpl.html'
                })
                .state('main.settings.tabs.account', { url: '/account', templateUrl: 'settings.account.tpl.html' })
                .state('main.chats', {
                    url: 'chats', abstract: true, template: '<div class="chats-view" ui-view></div>'
                })
                .state('main.chats.contact', { url: '/contact/:account', templateUrl: 'chats.contact.tpl.html' });
        }]);
