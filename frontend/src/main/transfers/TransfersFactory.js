// Makes transfers from engine maps; a map without the fields every transfer has makes none.
angular.module('hv.Main')
    .factory('TransfersFactory', ['$log', 'Transfer', function ($log, Transfer) {
        return {
            create: function (map) {
                var valid = angular.isObject(map) && map.backendId !== undefined && map.backendId !== null &&
                    angular.isString(map.name) && map.description !== undefined && map.uniqueID !== undefined &&
                    angular.isNumber(map.started) && isFinite(map.started) &&
                    angular.isNumber(map.elapsedMSecs) && isFinite(map.elapsedMSecs) &&
                    (map.type === 'download' || map.type === 'upload');
                if (!valid) {
                    $log.error('Creating transfer from data failed');
                    return null;
                }
                // The engine's maps reach the page fresh from the bridge and nothing changes them: the
                // transfer keeps the map's parts as its source without a deep copy, which would double
                // what a long history costs to read and to keep.
                var source = angular.extend({}, map);
                delete source.backendId;
                delete source.type;
                return new Transfer(source, map.backendId, map.type);
            }
        };
    }]);
