// One chat line: the author's name and avatar, the time and the text, links made by hvParsedUrls;
// a sent text the messaging server returned says that it was not delivered, and why.
angular.module('hv.Main.Chats').directive('hvChatMessage', ['LoggedInUserService', function (LoggedInUserService) {
    return {
        restrict: 'A',
        scope: { line: '=hvChatMessage', account: '=' },
        template:
            '<div class="hv-chat-message" ng-class="{incoming: line.isIncoming, outgoing: !line.isIncoming, \'not-delivered\': line.notDelivered}">' +
            '  <span class="hv-chat-avatar" ng-if="!line.isIncoming" hv-logged-in-user-avatar></span>' +
            '  <div class="hv-chat-bubble">' +
            '    <div class="hv-chat-meta"><span class="hv-chat-author" ng-if="line.isIncoming" hv-contact-name="account"></span>' +
            '      <span class="hv-chat-author" ng-if="!line.isIncoming" ng-bind="ownName()"></span>' +
            '      <span class="hv-chat-time" ng-bind="line.timestamp | date:\'dd/MM/yy HH:mm\'"></span></div>' +
            '    <div class="hv-chat-text" ng-class="{\'hv-chat-transfer-line\': line.isTransfer}" hv-parsed-urls="line.text"></div>' +
            '    <div class="hv-chat-not-delivered" ng-if="line.notDelivered"><span class="glyphicon glyphicon-warning-sign"></span> ' +
            '<span ng-bind="line.reason"></span></div>' +
            '  </div>' +
            '  <span class="hv-chat-avatar" ng-if="line.isIncoming" hv-contact-avatar="account" width="32" height="32"></span>' +
            '</div>',
        link: function (scope) {
            scope.ownName = function () {
                var user = LoggedInUserService.getUserSync() || {};
                return ((user.firstName || '') + ' ' + (user.lastName || '')).trim();
            };
        }
    };
}]);
