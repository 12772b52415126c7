// The outgoing transfers list.
angular.module('hv.Main.Transfers')
    .controller('TransfersOutgoingCtrl', ['$scope', 'TransfersListController', function ($scope, setUp) {
        setUp($scope, 'upload');
    }]);
