// The sign-in screen.
angular.module('hv.Login', ['ngRoute', 'ui.router', 'hv.Common']);
