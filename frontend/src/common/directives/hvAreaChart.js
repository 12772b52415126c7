// A 160 x 35 area chart of a list of values (missing values as 0).
angular.module('hv.Common')
    .directive('hvAreaChart', function () {
        var width = 160, height = 35, counter = 0;
        return {
            restrict: 'A',
            scope: { values: '=hvAreaChart' },
            link: function (scope, element) {
                var gradientId = 'hv-area-gradient-' + (++counter);
                var svg = d3.select(element[0]).append('svg').attr('width', width).attr('height', height)
                    .attr('class', 'hv-area-chart');
                var gradient = svg.append('defs').append('linearGradient').attr('id', gradientId)
                    .attr('x1', '0').attr('y1', '0').attr('x2', '0').attr('y2', '1');
                gradient.append('stop').attr('offset', '0%').attr('stop-color', '#276483').attr('stop-opacity', 1);
                gradient.append('stop').attr('offset', '100%').attr('stop-color', '#276483').attr('stop-opacity', 0.1);
                var path = svg.append('path').attr('fill', 'url(#' + gradientId + ')');
                function draw(values) {
                    var data = (angular.isArray(values) ? values : []).map(function (value) {
                        return Number(value) || 0;
                    });
                    if (data.length === 0)
                        data = [0];
                    var x = d3.scale.linear().domain([0, Math.max(data.length - 1, 1)]).range([0, width]);
                    var y = d3.scale.linear().domain([0, Math.max(d3.max(data), 1)]).range([height, 0]);
                    var area = d3.svg.area().x(function (d, i) { return x(i); }).y0(height)
                        .y1(function (d) { return y(d); });
                    path.datum(data).attr('d', area);
                }
                scope.$watchCollection('values', draw);
            }
        };
    });
