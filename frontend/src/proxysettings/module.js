// The proxy settings panel of the sign-in screen.
angular.module('hv.ProxySettings', ['ui.bootstrap']);
