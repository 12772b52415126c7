// The file list of the send screen: files and folders from the chooser and from drops.
angular.module('hv.Main.SendFile')
    .controller('DnDCtrl', ['$scope', 'HostEnv', 'UtilsService', 'SendFileCacheService', 'DestinationPermissions',
        function ($scope, HostEnv, UtilsService, SendFileCacheService, DestinationPermissions) {
            var sf = $scope.sf;
            function add(list) {
                if (!angular.isArray(list) || !list.length)
                    return;
                var reason = DestinationPermissions.whyAreFilesInvalid(list);
                if (reason) {
                    DestinationPermissions.displayReason(reason);
                    return;
                }
                SendFileCacheService.addItems(list);
                sf.reload();
            }
            $scope.add = add;
            $scope.chooseFiles = function () {
                HostEnv.selectFiles(function (list) { UtilsService.safeApply($scope, function () { add(list); }); });
            };
            function dropped(x, y, list) { UtilsService.safeApply($scope, function () { add(list); }); }
            HostEnv.dnd.connect(dropped);
            $scope.$on('$destroy', function () { HostEnv.dnd.disconnect(dropped); });
            $scope.remove = function (item) {
                SendFileCacheService.removeItem(item);
                sf.reload();
            };
            $scope.removeAll = function () {
                SendFileCacheService.removeAll();
                sf.reload();
            };
            $scope.countText = function () {
                var n = sf.items.length;
                return n + ' FILE' + (n === 1 ? '' : 'S') + ' ADDED';
            };
        }]);
