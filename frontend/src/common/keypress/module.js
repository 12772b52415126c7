angular.module('hv.KeyPress', []);
