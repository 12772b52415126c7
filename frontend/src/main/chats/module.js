// Chat with a contact.
angular.module('hv.Main.Chats', ['hv.Main.Notifications']);
