// A state's controller by name, instantiated when the state is entered. A view whose module has
// not registered its controller yet shows its template alone instead of failing the whole state.
angular.module('hv.Main')
    .provider('hvViewController', function () {
        this.named = function (name) {
            return ['$scope', '$controller', '$log', function ($scope, $controller, $log) {
                try {
                    return $controller(name, { $scope: $scope });
                } catch (error) {
                    if (String(error && error.message).indexOf('areq') < 0 || String(error.message).indexOf(name) < 0)
                        throw error;
                    $log.warn('hvViewController: no controller ' + name + ' yet');
                }
            }];
        };
        this.$get = function () { return { named: this.named }; };
    });
