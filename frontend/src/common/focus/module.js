angular.module('hv.Focus', []);
