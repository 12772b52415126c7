// The form a destination asks for before a send: the destination's schema and model, given to the
// forms library as they came from the middle tier.
angular.module('hv.Main.SendFile')
    .controller('SendFileFormCtrl', ['$scope', 'HostEnv', 'UtilsService', function ($scope, HostEnv, UtilsService) {
        var overlay = $scope.sf.overlay;
        $scope.record = overlay.model;
        $scope.edited = function () { return !angular.equals($scope.record, overlay.original); };
        $scope.submit = function () { overlay.submit(angular.copy($scope.record)); };
        $scope.reset = function () { angular.copy(overlay.original, $scope.record); };
        $scope.cancel = function () {
            if (!$scope.edited()) {
                overlay.stop();
                return;
            }
            HostEnv.showMessageBox('', 'If you chose to cancel, then contents of the form will be deleted. Do you wish to proceed?',
                '', ['Yes', 'No'], '', false, function (answer) {
                    if (answer === 0)
                        UtilsService.safeApply($scope, overlay.stop);
                });
        };
    }]);
