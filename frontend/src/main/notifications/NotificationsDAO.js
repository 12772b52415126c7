// Writes one contact's unread counters back to the events resource.
angular.module('hv.Main.Notifications').factory('NotificationsDAO', ['$http', function ($http) {
    return {
        update: function (account, entry) {
            var path = 'events/' + account;
            var body = {};
            body[path] = entry;
            return $http.put(path, body);
        }
    };
}]);
