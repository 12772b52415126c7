// The sign-in sources and the restrictions of the current one: eight flags, each true unless the
// source disables its module.
angular.module('hv.Common')
    .factory('AuthSourcesListService', ['$q', 'HostEnv', function ($q, HostEnv) {
        var modules = ['upload', 'download', 'p2p', 'resetPassword', 'tests', 'update', 'login', 'newAccount'];
        var flags = {};
        var all = [];
        var loginSources = [];

        function setAll(value) {
            modules.forEach(function (name) { flags[name] = value; });
        }
        setAll(true);

        var service = {
            refresh: function () {
                var deferred = $q.defer();
                HostEnv.getAuthSourcesList(function (list) {
                    all = angular.isArray(list) ? list : [];
                    loginSources = all.filter(function (source) { return source && source.allowLogin === true; });
                    if (all.length === 1)
                        service.initRestrictions(all[0]._id, HostEnv.getBrowserProvider());
                    deferred.resolve(angular.copy(all));
                });
                return deferred.promise;
            },
            initRestrictions: function (sourceId, browserProvider) {
                var source = all.filter(function (candidate) { return candidate && candidate._id === sourceId; })[0];
                if (!source || source.shortId === browserProvider)
                    return;
                setAll(true);
                HostEnv.hideSend(false);
                (source.disabled || []).forEach(function (name) {
                    if (flags.hasOwnProperty(name))
                        flags[name] = false;
                });
                HostEnv.hideSend(!flags.upload);
            },
            clearRestrictions: function () {
                setAll(true);
            },
            getSources: function () { return loginSources; },
            getAllSources: function () { return all; },
            getStartPath: function () { return flags.upload ? '/sendfile/' : '/transfers/incoming'; },
            isUploadEnabled: function () { return flags.upload; },
            isDownloadEnabled: function () { return flags.download; },
            isP2PEnabled: function () { return flags.p2p; },
            isResetPasswordEnabled: function () { return flags.resetPassword; },
            isTestsEnabled: function () { return flags.tests; },
            isUpdateEnabled: function () { return flags.update; },
            isLoginEnabled: function () { return flags.login; },
            isNewAccountEnabled: function () { return flags.newAccount; }
        };
        return service;
    }]);
