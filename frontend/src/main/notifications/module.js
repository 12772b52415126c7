// Unread counters.
angular.module('hv.Main.Notifications', []);
