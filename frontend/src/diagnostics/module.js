// The connection check panel of the sign-in screen.
angular.module('hv.Diagnostics', ['ui.bootstrap']);
