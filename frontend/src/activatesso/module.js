// The single-sign-on activation panel of the sign-in screen.
angular.module('hv.ActivateSso', ['ui.bootstrap']);
