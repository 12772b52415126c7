// Avatars of contacts put into image elements, and the built-in pictures.
angular.module('hv.Common')
    .factory('ContactAvatarService', ['$q', '$timeout', 'HostEnv', 'HvImages', function ($q, $timeout, HostEnv, HvImages) {
        var waiting = {};
        HostEnv.avatarUpdate.connect(function (account, avatar) {
            var list = waiting[account] || [];
            delete waiting[account];
            list.forEach(function (put) { put(avatar); });
        });
        return {
            updateNode: function (element, account) {
                var deferred = $q.defer();
                if (!element || typeof account !== 'string') {
                    deferred.reject(false);
                    return deferred.promise;
                }
                function put(avatar) {
                    $timeout(function () {
                        element.src = avatar;
                        deferred.resolve(true);
                    });
                }
                HostEnv.getAvatarForUser(account).then(function (avatar) {
                    if (avatar)
                        put(avatar);
                    else
                        (waiting[account] = waiting[account] || []).push(put);
                });
                return deferred.promise;
            },
            getDefaultAvatarAsDataUri: function () { return HvImages.defaultAvatar; },
            getFormAvatarAsDataUri: function () { return HvImages.formAvatar; },
            getProjectAvatarAsDataUri: function () { return HvImages.projectAvatar; }
        };
    }]);
