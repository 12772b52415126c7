// The incoming transfers list.
angular.module('hv.Main.Transfers')
    .controller('TransfersIncomingCtrl', ['$scope', 'TransfersListController', function ($scope, setUp) {
        setUp($scope, 'download');
    }]);
