// The signed-in user's first and last name.
angular.module('hv.Common')
    .directive('hvLoggedInUserName', ['LoggedInUserService', function (LoggedInUserService) {
        return {
            restrict: 'A',
            link: function (scope, element) {
                function update() {
                    var user = LoggedInUserService.getUserSync() || {};
                    element.text((user.firstName || '') + ' ' + (user.lastName || ''));
                }
                scope.$on('loggedInUser/update', update);
                update();
            }
        };
    }]);
