// The ring that shows a transfer's progress: background, upload and download arcs around a white
// disc with the local percent (and, except for K7 transfers, the remote percent) inside.
angular.module('hv.Main.Transfers')
    .directive('hvProgressChart', ['$window', function ($window) {
        var COLOURS = { download: '#008bcb', upload: '#3e3d3f', paused: '#7c7c7c', idle: '#b7b6b6', done: '#6ebd8f' };
        return {
            restrict: 'EA',
            scope: { transfer: '=hvProgressChart' },
            link: function (scope, element, attrs) {
                var d3 = $window.d3;
                var width = Number(attrs.width) || 122, height = Number(attrs.height) || 122;
                var outer = Math.min(width, height) / 2, inner = outer * 0.82;
                var tau = 2 * Math.PI;
                // No blurred shadow under the disc: the ring covers it wholly, and the engine keeps
                // every frame's blur of a moving ring in its filter cache (150 MB over a long transfer).
                var svg = d3.select(element[0]).append('svg').attr('width', width).attr('height', height)
                    .attr('class', 'hv-progress-chart');
                var group = svg.append('g').attr('transform', 'translate(' + width / 2 + ',' + height / 2 + ')');
                var arc = d3.svg.arc().innerRadius(inner).outerRadius(outer).startAngle(0);
                group.append('circle').attr('r', inner).attr('fill', '#fff');
                var background = group.append('path').datum({ endAngle: tau }).attr('class', 'ring-background')
                    .attr('d', arc).style('fill', COLOURS.idle);
                var uploadArc = group.append('path').datum({ endAngle: 0 }).attr('class', 'ring-upload').attr('d', arc);
                var downloadArc = group.append('path').datum({ endAngle: 0 }).attr('class', 'ring-download').attr('d', arc);
                var local = group.append('text').attr('class', 'ring-local').attr('text-anchor', 'middle')
                    .attr('dy', '0.2em').style('font-size', Math.round(outer * 0.45) + 'px');
                var remote = group.append('text').attr('class', 'ring-remote').attr('text-anchor', 'middle')
                    .attr('dy', '2.6em').style('font-size', Math.round(outer * 0.16) + 'px').style('fill', '#7c7c7c');
                var first = true;

                function tweenTo(path, angle, colour) {
                    var selection = first ? path : path.transition().duration(900);
                    if (first) {
                        path.datum().endAngle = angle;
                        path.attr('d', arc);
                    } else {
                        selection.attrTween('d', function (d) {
                            var interpolate = d3.interpolate(d.endAngle, angle);
                            return function (t) {
                                d.endAngle = interpolate(t);
                                return arc(d);
                            };
                        });
                    }
                    selection.style('fill', colour).style('opacity', 1);
                }
                function draw(transfer) {
                    if (!transfer)
                        return;
                    var localPercent = transfer.getLocalPercent(), remotePercent = transfer.getRemotePercent();
                    local.text(localPercent + '%');
                    remote.text(transfer.isK7() ? '' : remotePercent + '%');
                    var done = transfer.status === 'complete' && transfer.getRemoteStatus() === 'complete';
                    var bg = first ? background : background.transition().duration(900);
                    element.removeClass('complete download upload');
                    if (done) {
                        element.addClass('complete');
                        bg.style('fill', COLOURS.done);
                        (first ? uploadArc : uploadArc.transition().duration(900)).style('opacity', 0);
                        (first ? downloadArc : downloadArc.transition().duration(900)).style('opacity', 0);
                    } else {
                        bg.style('fill', COLOURS.idle);
                        element.addClass(transfer.type);
                        var down, up;
                        if (transfer.isIncoming()) {
                            var anyDown = transfer.getReceivedBytes() > 0, anyUp = transfer.getSentBytes() > 0;
                            down = anyDown ? Math.max(1, localPercent) : localPercent;
                            up = anyUp ? Math.max(1, remotePercent) : remotePercent;
                        } else {
                            down = remotePercent;
                            up = localPercent;
                        }
                        var held = transfer.status === 'paused' || transfer.status === 'pausing';
                        var remoteHeld = transfer.getRemoteStatus() === 'paused' || transfer.getRemoteStatus() === 'pausing';
                        var downHeld = transfer.isIncoming() ? held : remoteHeld;
                        var upHeld = transfer.isIncoming() ? remoteHeld : held;
                        tweenTo(uploadArc, tau * Math.min(up, 100) / 100, upHeld ? COLOURS.paused : COLOURS.upload);
                        tweenTo(downloadArc, tau * Math.min(down, 100) / 100, downHeld ? COLOURS.paused : COLOURS.download);
                    }
                    first = false;
                }
                // Drawn when what the ring shows changes: a push replaces the transfer object, mostly
                // with the same figures, and a tick may change it in place.
                scope.$watch(function () {
                    var t = scope.transfer;
                    return t ? [t.type, t.isK7(), t.status, t.getLocalPercent(), t.getRemotePercent(), t.getRemoteStatus(),
                                t.getReceivedBytes() > 0, t.getSentBytes() > 0].join('|') : '';
                }, function () { draw(scope.transfer); });
            }
        };
    }]);
