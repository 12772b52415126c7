// The send-file screen.
angular.module('hv.Main.SendFile', ['hv.Common']);
