// One visible entry of the send screen's file list.
angular.module('hv.Main.SendFile')
    .directive('hvSendFileListItem', function () {
        return {
            restrict: 'A',
            scope: { item: '=hvSendFileListItem', onRemove: '&' },
            templateUrl: 'hvSendFileListItem.tpl.html'
        };
    });
