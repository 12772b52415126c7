// The signed-in user as last read or pushed, its avatar, and the account operations of the views.
angular.module('hv.Common')
    .factory('LoggedInUserService', ['$q', '$http', '$rootScope', '$timeout', 'HostEnv', 'SystemCleanerService',
        function ($q, $http, $rootScope, $timeout, HostEnv, SystemCleanerService) {
            var url = 'loggedInUser';
            var user = null;
            var avatar = null;
            var updateSubscribers = [];
            var removeSubscribers = [];

            function drop(list, callback) {
                var index = list.indexOf(callback);
                if (index >= 0)
                    list.splice(index, 1);
            }
            function statusAnswer(deferred) {
                return function (status, message) {
                    $rootScope.$evalAsync(function () {
                        if (status === 200)
                            deferred.resolve();
                        else
                            deferred.reject({ status: status, message: message });
                    });
                };
            }

            var service = {
                init: function () {
                    HostEnv.loggedInUserAvatarUpdate.connect(function (dataUrl) {
                        avatar = dataUrl;
                        updateSubscribers.slice().forEach(function (callback) { callback(dataUrl); });
                    });
                    HostEnv.loggedInUserAvatarRemoved.connect(function () {
                        avatar = null;
                        removeSubscribers.slice().forEach(function (callback) { callback(); });
                    });
                },
                subscribeToUpdate: function (callback) {
                    if (typeof callback === 'function')
                        updateSubscribers.push(callback);
                },
                subscribeToRemove: function (callback) {
                    if (typeof callback === 'function')
                        removeSubscribers.push(callback);
                },
                unSubscribeFromAvatarUpdate: function (callback) { drop(updateSubscribers, callback); },
                unSubscribeFromAvatarRemove: function (callback) { drop(removeSubscribers, callback); },
                isAvatarSet: function () { return !!avatar; },
                updateNode: function (element) {
                    $timeout(function () {
                        if (element && avatar)
                            element.src = avatar;
                    });
                },
                refresh: function () {
                    return $http.get(url).then(function (response) {
                        service.setUserSync(response.data.loggedInUser);
                        return user;
                    });
                },
                getUser: function () {
                    return user ? $q.when(user) : service.refresh();
                },
                getUserSync: function () { return user; },
                setUserSync: function (next) {
                    user = next || null;
                    $rootScope.$broadcast('loggedInUser/update', user);
                },
                updateUser: function (data, deferred) {
                    deferred = deferred || $q.defer();
                    $http.put(url, { loggedInUser: data }).then(function (response) {
                        var answer = response.data.loggedInUser || {};
                        if (user)
                            user._ = angular.copy(answer._);
                        deferred.resolve(answer);
                    }, function (response) {
                        deferred.reject(response);
                    });
                    return deferred.promise;
                },
                setOnlineStatus: function (flag) {
                    return service.getUser().then(function (current) {
                        current.online = flag;
                        return service.updateUser(current);
                    });
                },
                getOnlineStatus: function () { return user ? user.online : false; },
                isOnline: function () { return !!user && user.online === true; },
                changePassword: function (current, next) {
                    var deferred = $q.defer();
                    HostEnv.changeLoggedInUserPassword(current, next, statusAnswer(deferred));
                    return deferred.promise;
                },
                resetPassword: function (email) {
                    var deferred = $q.defer();
                    HostEnv.sendResetPasswordEmail(email, function (status, message, answer) {
                        $rootScope.$evalAsync(function () {
                            if (status === 200 || status === 201)
                                deferred.resolve(answer || {});
                            else
                                deferred.reject({ status: status, message: message });
                        });
                    });
                    return deferred.promise;
                },
                getLoggedInUserAccount: function () { return HostEnv.getLoggedInUserAccount(); },
                getUserProfile: function () {
                    var deferred = $q.defer();
                    HostEnv.getUserProfile(function (profile) {
                        $rootScope.$evalAsync(function () { deferred.resolve(profile); });
                    });
                    return deferred.promise;
                }
            };
            SystemCleanerService.register('user', function () {
                user = null;
                avatar = null;
            });
            return service;
        }]);
