// Transfer lists and details.
angular.module('hv.Main.Transfers', []);
