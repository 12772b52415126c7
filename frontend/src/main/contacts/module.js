// Contacts.
angular.module('hv.Main.Contacts', ['hv.Main.Chats']);
