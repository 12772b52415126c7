// The accounts of the media-library service: K7 projects and the K7 library. The engine names
// them "projects@morvanta" and "library@morvanta"; the destination contacts carry the
// messaging domain instead. Both forms are the same destination.
angular.module('hv.Main')
    .factory('K7Accounts', ['APP_CONFIG', function (APP_CONFIG) {
        var engineDomain = '@morvanta';
        var suffix = String(APP_CONFIG.JID_SUFFIX || '');
        if (suffix.charAt(0) !== '@')
            suffix = '@' + suffix;
        function kindOf(account) {
            account = String(account || '');
            var at = account.indexOf('@');
            // A person's account (an escaped address before the domain) never has these user parts.
            if (at < 0)
                return null;
            var domain = account.substring(at);
            if (domain !== engineDomain && domain !== suffix)
                return null;
            var user = account.substring(0, at);
            return user === 'projects' || user === 'library' ? user : null;
        }
        return {
            PROJECTS: 'projects' + engineDomain,
            LIBRARY: 'library' + engineDomain,
            // The messaging domain with its "@".
            suffix: suffix,
            kindOf: kindOf,
            isProjects: function (account) { return kindOf(account) === 'projects'; },
            isLibrary: function (account) { return kindOf(account) === 'library'; },
            isMediaLibrary: function (account) { return kindOf(account) !== null; },
            // How the page shows the service account.
            displayName: function (account) {
                var kind = kindOf(account);
                return kind ? 'projects' + engineDomain : account;
            }
        };
    }]);
