// Services, directives and filters that several views share.
angular.module('hv.Common', ['hv.Focus', 'hv.KeyPress', 'debounce', 'ngSanitize'])
    .constant('APP_CONFIG', {
        MAX_WIDTH: config.MAX_WIDTH,
        MAX_HEIGHT: config.MAX_HEIGHT,
        UNIQUE_ID_MAIN_APP: 'UNIQUE_ID_MAIN_APP',
        ROOT_NODE_ID: 'screen',
        JID_SUFFIX: '@' + config.XMPP_DOMAIN,
        KELBOX_USER_NAME: 'Kelbox'
    })
    .run(['CountryListService', 'AuthSourcesListService', function (CountryListService, AuthSourcesListService) {
        CountryListService.refresh();
        AuthSourcesListService.refresh();
    }]);
