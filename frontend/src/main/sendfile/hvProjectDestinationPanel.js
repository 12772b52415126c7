// The K7 destination panel of the send screen.
angular.module('hv.Main.SendFile')
    .directive('hvProjectDestinationPanel', function () {
        return {
            restrict: 'EA',
            controller: 'ProjectDestinationPanelController',
            templateUrl: 'hvProjectDestinationPanel.tpl.html'
        };
    });
