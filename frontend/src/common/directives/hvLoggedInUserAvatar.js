// The signed-in user's avatar; the built-in picture until one is set and after it is cleared.
angular.module('hv.Common')
    .directive('hvLoggedInUserAvatar', ['LoggedInUserService', 'ContactAvatarService',
        function (LoggedInUserService, ContactAvatarService) {
            return {
                restrict: 'A',
                template: '<img class="hv-logged-in-user-avatar" alt="">',
                link: function (scope, element) {
                    var image = element.find('img')[0];
                    image.src = ContactAvatarService.getDefaultAvatarAsDataUri();
                    var onUpdate = function (avatar) { image.src = avatar; };
                    var onRemove = function () { image.src = ContactAvatarService.getDefaultAvatarAsDataUri(); };
                    if (LoggedInUserService.isAvatarSet())
                        LoggedInUserService.updateNode(image);
                    LoggedInUserService.subscribeToUpdate(onUpdate);
                    LoggedInUserService.subscribeToRemove(onRemove);
                    scope.$on('$destroy', function () {
                        LoggedInUserService.unSubscribeFromAvatarUpdate(onUpdate);
                        LoggedInUserService.unSubscribeFromAvatarRemove(onRemove);
                    });
                }
            };
        }]);
