// The main screen: the sidebar and the views of a signed-in user.
angular.module('hv.Main', ['ngRoute', 'ui.router', 'ui.select2', 'formsAngular', 'angularSpinner', 'hv.Main.Transfers',
                           'hv.Main.Chats', 'hv.Main.Contacts', 'hv.Main.Settings', 'hv.Main.SendFile',
                           'hv.Main.Notifications', 'hv.Common']);
