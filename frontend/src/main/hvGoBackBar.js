// A bar with a back arrow and a caption; a click calls its callback.
angular.module('hv.Main')
    .directive('hvGoBackBar', function () {
        return {
            restrict: 'A',
            scope: { caption: '@', onBack: '&' },
            template: '<div class="hv-go-back-bar" ng-click="onBack()">' +
                      '<span class="glyphicon glyphicon-chevron-left"></span> <span ng-bind="caption"></span></div>'
        };
    });
