// The settings tabs.
angular.module('hv.Main.Settings', []);
