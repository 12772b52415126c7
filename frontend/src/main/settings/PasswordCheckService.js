// Whether a typed text is the signed-in user's password. The native side compares: the page never
// holds the password itself.
angular.module('hv.Main.Settings').factory('PasswordCheckService', ['$q', 'HostEnv', function ($q, HostEnv) {
    return {
        matches: function (candidate) {
            var deferred = $q.defer();
            var shell = HostEnv.nativeObject('shell');
            if (!candidate || !shell || typeof shell.isLoggedInUserPassword !== 'function')
                deferred.resolve(false);
            else
                shell.isLoggedInUserPassword(String(candidate), function (matches) { deferred.resolve(matches === true); });
            return deferred.promise;
        }
    };
}]);
